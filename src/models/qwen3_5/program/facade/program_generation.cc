// The generation operations of the Program: its rounds object is built over
// the storage, the round state and the text forward at construction, and
// the operations below hand their work to it.
#include <stdexcept>

#include "models/qwen3_5/execution/vision_workspace_plan.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/decode/text/text_round_model.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/shared_capture_selection.h"

namespace drelix::models::qwen3_5 {
namespace {

// The continuation hidden rows of every state slot as one BF16 [hidden,
// slots] tensor; the rows are laid out one after another.
Tensor continuation_hidden_rows(const StateImageSlots& slots) {
  // The rows are viewed as one tensor without copying, so they must touch. With 4096 BF16 elements
  // a row has 8192 bytes, and row 1 must start 8192 bytes after row 0. The first pair is compared
  // and stands for the remaining spacing; a single slot needs no comparison.
  const Tensor first = slots.hidden_row(0);
  const auto count = static_cast<std::int32_t>(slots.slot_count());
  if (count > 1 && slots.hidden_row(1).data != first.data + first.bytes()) {
    throw std::logic_error("StateImage continuation hidden rows are not contiguous");
  }
  return Tensor(first.data, DType::BF16, {static_cast<std::int32_t>(first.elements()), count});
}

}  // namespace

void ProgramImpl::build_rounds() {
  // The weights are bound before the scoring exit, so a scoring Program has them too. The vision
  // code below takes addresses inside weights_, which must therefore not be bound again later.
  weights_ = bind_model_weights(*model_);
  if (workspace_dims_.vision && model_->config.vision && weights_.vision) {
    // The callback holds pointers into the model's config and this object's weights, but its own
    // copy of the workspace plan. It stays valid only while the model and this object live.
    planning_context_.vision_item_bytes = [config = &*model_->config.vision, weights = &*weights_.vision,
                                           workspace = *workspace_dims_.vision](std::uint64_t patches,
                                                                                std::uint64_t tokens) {
      return execution::vision_workspace_bytes(*config, *weights, patches, tokens, workspace);
    };
  }
  // A scoring Program stops here with rounds_ null. Admission, materialization and abort_all test
  // for that.
  if (inputs_.causal_scoring != 0) return;
  RoundEnvironment env;
  env.storage = storage_.get();
  env.device = device_;
  env.prefill_chunk = inputs_.prefill_chunk;
  env.max_context = inputs_.max_context;
  env.public_token_domain = inputs_.public_token_count;
  if (sampling_config_) env.sampling_rows = *sampling_config_;
  if (token_counts_) env.token_counts = *token_counts_;
  env.step_rope_delta = round_state_.step.rope_delta;
  env.scratch = text_workspace_.get();
  // Without a speculative backend the window is forced to 0, whatever draft_tokens says.
  env.draft_window = inputs_.speculative_backend != 0 ? inputs_.draft_tokens : 0;
  // Only the address is stored here. The frame's fields are filled further down, which must be
  // finished before the rounds object is constructed.
  if (inputs_.speculative_backend != 0) env.speculative = &speculative_frame_;
  if (workspace_dims_.vision && model_->config.vision && weights_.vision) {
    env.vision_workspace = &*workspace_dims_.vision;
    env.vision_config = &*model_->config.vision;
    env.vision_weights = &*weights_.vision;
    // Vision is given the entire workspace arena, including the part that the text scratch covers.
    // The constructor has checked that the vision plan reserves exactly that prefix.
    env.vision_span = DeviceSpan{workspace_arena_->base(), workspace_dims_.workspace_bytes};
  }

  // Filled in only when the ordinary frame exists. It is handed to the rounds in either case, so
  // with a speculative backend it goes there as it was initialised.
  OrdinaryDecodeIo& ordinary = ordinary_io_;
  if (round_state_.ordinary) {
    ordinary.host_ingress = static_cast<OrdinaryDecodeIngress*>(pinned_.ingress);
    ordinary.host_egress = static_cast<OrdinaryDecodeEgress*>(pinned_.egress);
    ordinary.device = &*round_state_.ordinary;
    ordinary.cuda_graphs = inputs_.cuda_graphs != 0;
    ordinary.graphs = &ordinary_graphs_;
  }
  PrefillStepIo prefill;
  prefill.step_token = round_state_.step.token;
  prefill.host_token = static_cast<std::int32_t*>(pinned_.host_tokens.data());
  if (round_state_.mtp) prefill.mtp_drafts = round_state_.mtp->draft_tokens;
  // Resolved once and used twice, so the speculative frame and the text forward refer to the same
  // hidden rows.
  const Tensor continuation_hidden = continuation_hidden_rows(*state_slots_);
  if (replay_fold_) speculative_frame_.fold = &*replay_fold_;
  speculative_frame_.continuation_hidden = continuation_hidden;
  // This block and the DFlash block write the same fields of the speculative frame. They cannot
  // both run, because bind_round_state has refused a plan that holds both decode frames.
  if (round_state_.mtp_decode) {
    const MtpDecodeBuffers& m = *round_state_.mtp_decode;
    mtp_io_.host_ingress = static_cast<MtpDecodeIngress*>(pinned_.ingress);
    mtp_io_.host_egress = static_cast<MtpDecodeEgress*>(pinned_.egress);
    // The record keeps a pointer into round_state_, so round_state_ must not be assigned again
    // after this.
    mtp_io_.device = &m;
    mtp_io_.cuda_graphs = inputs_.cuda_graphs != 0;
    mtp_io_.graphs = &mtp_graphs_;
    // Tokens are taken from the pinned egress record, which the host can read directly, while the
    // hidden rows and selectors are device tensors.
    speculative_frame_.tokens = mtp_io_.host_egress->tokens;
    speculative_frame_.mtp_egress = mtp_io_.host_egress;
    speculative_frame_.target_hidden = m.target_hidden;
    // After the round the device copy of `accepted` is scratch: it carries
    // the hidden selectors of a partial commit.
    speculative_frame_.selectors = m.views.accepted;
    speculative_frame_.selected_hidden = m.target_continuation_hidden;
    speculative_frame_.destination_slots = m.views.linear_attention_destination_slot;
  }
  if (round_state_.dflash_decode) {
    const DFlashDecodeBuffers& d = *round_state_.dflash_decode;
    dflash_io_.host_ingress = static_cast<DFlashDecodeIngress*>(pinned_.ingress);
    dflash_io_.host_egress = static_cast<DFlashDecodeEgress*>(pinned_.egress);
    dflash_io_.device = &d;
    dflash_io_.cuda_graphs = inputs_.cuda_graphs != 0;
    dflash_io_.graphs = &dflash_graphs_;
    speculative_frame_.tokens = dflash_io_.host_egress->tokens;
    speculative_frame_.target_hidden = d.target_hidden;
    // As for MTP, the device `accepted` carries a partial commit's selectors.
    speculative_frame_.selectors = d.views.accepted;
    speculative_frame_.selected_hidden = d.target_continuation_hidden;
    speculative_frame_.destination_slots = d.views.linear_attention_destination_slot;
    // Set only for DFlash. The record's forward and append functions are still missing at this
    // point and are added after the text model is made.
    env.dflash = &dflash_io_;
  }

  TextRoundResources text;
  text.device = device_;
  text.weights = &weights_;
  text.scratch = text_workspace_.get();
  text.text_kv = &kv_->main();
  text.state_pool = &state_slots_->linear_state();
  text.io = &round_state_;
  text.prefill_hidden = step_prefill_hidden_;
  text.continuation_hidden = continuation_hidden;
  // Only the MTP cache can appear here. The KV of a masked draft is reached through masked_draft
  // below, so this is not the same choice as in backend_kv_layer_cache.
  text.backend_kv = kv_->backend();
  text.replay_records = replay_records_ ? &*replay_records_ : nullptr;
  text.max_context = static_cast<std::int32_t>(inputs_.max_context);
  text.masked_draft = masked_draft_.get();
  text.optimized_head = inputs_.proposal_head != 0;
  // Reads a field that the DFlash block above sets, so this assignment must stay after it.
  text.dflash_ingress = dflash_io_.host_ingress;
  if (sampling_config_) text.sampling_rows = *sampling_config_;
  text.prefill_chunk = static_cast<std::int32_t>(inputs_.prefill_chunk);
  text.public_token_domain = inputs_.public_token_count;
  RoundModel model = make_text_round_model(text);
  // The forwards are copied out of the model before it is moved into the rounds below; after the
  // move they could no longer be relied on here.
  ordinary_forward_ = model.ordinary;
  mtp_forward_ = model.mtp;
  dflash_io_.forward = model.dflash;
  dflash_io_.append = model.dflash_append;
  // The rounds are constructed last because the environment and the decode records must be
  // complete when they are passed in.
  rounds_ =
      std::make_unique<ProgramRounds>(env, ordinary, prefill, std::move(model), epoch_, mtp_io_, dflash_io_);
  rounds_->materializations().bind_events(&compute_done_, &transfer_done_);
  TransferTimerHooks timers;
  // The hooks capture this object's address, so it must stay in place for as long as the rounds
  // may call them.
  timers.start = [this](std::uint8_t c) { start_transfer_timer(c); };
  timers.stop = [this](std::uint8_t c) { stop_transfer_timer(c); };
  timers.sample = [this](std::uint8_t c, std::uint8_t direction, const TransferWork& work, std::uint32_t units,
                         std::uint64_t payload) { return transfer_timing_sample(c, direction, work, units, payload); };
  rounds_->materializations().bind_timers(std::move(timers));
  // Captures get the same two completion events and the same timer functions as materializations,
  // so both kinds of work share one set of events and timers.
  CaptureDevice capture;
  capture.compute_done = &compute_done_;
  capture.transfer_done = &transfer_done_;
  capture.start_timer = [this](std::uint8_t c) { start_transfer_timer(c); };
  capture.stop_timer = [this](std::uint8_t c) { stop_transfer_timer(c); };
  capture.sample = [this](std::uint8_t c, std::uint8_t direction, const TransferWork& work,
                          std::uint32_t units, std::uint64_t payload) {
    return transfer_timing_sample(c, direction, work, units, payload);
  };
  rounds_->captures().bind_device(std::move(capture));
}

// Chooses one of three assessments: from a shared prefix, from a private continuation, or from the
// root when no source is given. An empty result means that the source gave no record; the root
// case has no such outcome.
IdentityMaterializationAssessment ProgramImpl::assess_identity_materialization(
    const frontend::FrontendPrompt& prompt, const RequestPlan& plan, std::uint32_t lane,
    const PrivateContinuationHandle* private_source, const SharedPrefixHandle* shared_source,
    const std::optional<CheckpointSelector>& checkpoint, std::uint8_t retain_source) {
  if (!rounds_) throw std::logic_error("a causal-scoring Program admits no requests");
  // The destination first, then the source's shape and liveness.
  rounds_->check_admission_destination(lane);
  // A checkpoint must come with exactly one source. Two sources, a source without a checkpoint,
  // and a checkpoint without a source are all refused; neither source nor checkpoint selects the
  // root.
  if ((private_source != nullptr && shared_source != nullptr) ||
      ((private_source != nullptr || shared_source != nullptr) != checkpoint.has_value())) {
    throw std::invalid_argument("admission source and checkpoint must be specified together");
  }
  if (shared_source != nullptr) {
    // A handle from another Program is refused before the rounds look at it. The private branch
    // applies the same rule.
    if (shared_source->program != owner_) throw std::logic_error("admission shared-prefix source is stale");
    std::optional<AdmissionAssessmentRecord> record =
        rounds_->assess_shared(prompt.impl(), plan, lane, *shared_source, *checkpoint);
    if (!record) return IdentityMaterializationAssessment();
    return IdentityMaterializationAssessment(std::make_unique<AdmissionAssessmentRecord>(std::move(*record)));
  }
  if (private_source != nullptr) {
    if (private_source->program != owner_) throw std::logic_error("admission source continuation is stale");
    std::optional<AdmissionAssessmentRecord> record =
        rounds_->assess_private(prompt.impl(), plan, lane, *private_source, *checkpoint, retain_source);
    if (!record) return IdentityMaterializationAssessment();
    return IdentityMaterializationAssessment(std::make_unique<AdmissionAssessmentRecord>(std::move(*record)));
  }
  return IdentityMaterializationAssessment(
      std::make_unique<AdmissionAssessmentRecord>(rounds_->assess_root(prompt.impl(), plan, lane)));
}

// Returns 0 when the work has begun and the prompt has been consumed. On a nonzero result the
// caller still holds its prompt and can try again; a stop request seen on entry returns 1 before
// anything is touched.
std::uint8_t ProgramImpl::begin_materialization(const PressurePlanningCandidate& candidate,
                                                frontend::FrontendPrompt& prompt, const bool* stop) {
  if (stop != nullptr && *stop) return 1;
  if (!rounds_ || candidate.assessment.empty())
    throw std::invalid_argument("materialization reservation is invalid");
  // Emptiness is tested before release, which takes the contents out of the caller's prompt.
  if (prompt.empty()) throw std::invalid_argument("prepared prompt is empty");
  frontend::FrontendPrompt::Impl contents = prompt.release();
  // A throw leaves the contents to be destroyed here: begin may have staged
  // part of them already.
  const std::uint8_t begun =
      rounds_->begin_materialization(*candidate.assessment.impl(), contents, nullptr, candidate.victims,
                                     candidate.shared_victims);
  // A refusal puts the contents back into the caller's prompt in a newly allocated holder.
  if (begun != 0)
    prompt = frontend::FrontendPrompt(std::make_unique<frontend::FrontendPrompt::Impl>(std::move(contents)));
  return begun;
}

std::vector<RecoveryAlternative> ProgramImpl::checkpoint_recovery_alternatives(
    const PrivateContinuationHandle& owner, const CheckpointSelector& checkpoint) {
  // The public selector is rebuilt as the storage's own key from the same three fields. Private
  // recovery also takes the prefill chunk; the shared variant below does not.
  return storage_->checkpoint_recovery_alternatives(
      owner, CheckpointKey{checkpoint.kind, checkpoint.frontier, checkpoint.ordinal}, inputs_.prefill_chunk);
}

std::vector<RecoveryAlternative> ProgramImpl::shared_checkpoint_recovery_alternatives(
    const SharedPrefixHandle& owner, const CheckpointSelector& checkpoint) {
  return storage_->shared_checkpoint_recovery_alternatives(
      owner, CheckpointKey{checkpoint.kind, checkpoint.frontier, checkpoint.ordinal});
}

// Tests whether the plan can run beside the listed persistent sequences and the candidate. It only
// reads state: ordinary refusal is false, while a stale or repeated sequence is a caller error and
// throws.
bool ProgramImpl::check_persistent_backfill(const RequestPlan& plan,
                                            const PressurePlanningCandidate& candidate,
                                            std::span<const SequenceCapability> persistent) {
  // At least one lane must remain outside the persistent list, so with 4 lanes at most 3 sequences
  // are accepted.
  if (plan.empty() || candidate.assessment.empty() || persistent.size() >= storage_->config().lanes)
    return false;
  ContextResources total;
  std::uint32_t listed = 0;
  for (const SequenceCapability& s : persistent) {
    // Liveness is checked before the lane number is used as a shift and as an index.
    if (!storage_->is_live_sequence(s))
      throw std::logic_error("persistent backfill proof contains a stale sequence");
    // One bit is kept per lane. Lanes 0 and 2 leave binary 101, and a second lane 2 finds its bit
    // set. The lane number must stay below 32 for the shift to be defined.
    if ((listed >> s.lane & 1u) != 0)
      throw std::logic_error("persistent backfill proof contains a duplicate sequence");
    listed |= 1u << s.lane;
    total = add_context_resources(total, storage_->lane(s.lane).entitlement);
  }
  total = add_context_resources(total, candidate.assessment.impl()->requirements.entitlement);
  const ContextResources capacity = capacity_totals();
  const ContextRequirements& demand = plan.impl()->requirements;
  // Net and peak demand are each added to the same total, not to one another. In a single resource
  // with capacity 10 and a total of 8, a net demand of 1 gives 9 and fits, but a peak of 3 gives
  // 11 and the answer is false.
  return resources_within(add_context_resources(total, demand.net_demand), capacity) &&
         resources_within(add_context_resources(total, demand.peak_demand), capacity);
}

void ProgramImpl::select_shared_capture(PressurePlanningCandidate& candidate,
                                        const frontend::FrontendPrompt& prompt,
                                        std::span<const std::uint32_t> selection) {
  if (candidate.assessment.empty())
    throw std::logic_error("shared capture selection observes a stale admission candidate");
  // The namespace is spelled out because the member has the same name as the free function. The
  // selection is applied to the candidate's own assessment, so the candidate changes for later
  // steps.
  qwen3_5::select_shared_capture(*candidate.assessment.impl(), prompt.impl(), selection,
                                 inputs_.prefill_chunk, epoch_);
}

PrefillWork ProgramImpl::project_shared_capture(const PressurePlanningCandidate& candidate,
                                                const frontend::FrontendPrompt& prompt,
                                                std::span<const std::uint32_t> selection) {
  if (candidate.assessment.empty())
    throw std::logic_error("shared capture projection observes a stale admission candidate");
  // Takes the same inputs as the selection above, but through a const candidate, and returns the
  // prefill work instead of applying a choice.
  return qwen3_5::project_shared_capture(*candidate.assessment.impl(), prompt.impl(), selection,
                                         inputs_.prefill_chunk, epoch_);
}

void ProgramImpl::abort_all() {
  // A scoring Program has no rounds, so there is nothing to abort and the call does nothing.
  if (rounds_) rounds_->abort_all();
}

}  // namespace drelix::models::qwen3_5
