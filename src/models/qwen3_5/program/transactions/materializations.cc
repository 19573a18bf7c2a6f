#include "models/qwen3_5/program/transactions/materializations.h"

#include <algorithm>
#include <stdexcept>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/transactions/commit/admission_publication.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {
namespace {

// The lowest free private-continuation slot.
std::optional<std::uint32_t> free_continuation_slot(const SequenceStorage& storage) {
  for (std::uint32_t s = 0; s < storage.config().private_capacity; ++s) {
    if (storage.private_header(s).state == SlotState::free) return s;
  }
  return std::nullopt;
}

// Whether the consumed source's rewrite checkpoint still serves the
// request's: with the prompt, as the assessment found it; without it (a
// choice weighed before the prompt is in hand), the checkpoint is still
// live where it stood (a retained continuation's tokens do not change while
// its generation holds).
bool rewrite_retention_holds(const SequenceStorage& storage, const AdmissionAssessmentRecord& a,
                             const PreparedPromptContents* prompt) {
  if (!a.has_source_continuation || !a.plan->rewrite_checkpoint) return false;
  const PrivateContinuation& c = storage.continuation(a.source_slot);
  if (prompt != nullptr) {
    return prompt->rewrite_checkpoint &&
           storage.can_reuse_rewrite_checkpoint(*prompt, prompt->rewrite_checkpoint->token, c, a.view.reuse_path,
                                                a.view.resume_frontier);
  }
  const StateImageStore* images = storage.stores().state_images;
  if (!c.rewrite_present || !c.rewrite_checkpoint.rewrite || images == nullptr || !images->is_live(c.rewrite))
    return false;
  const std::uint32_t target = a.plan->rewrite_checkpoint->frontier;
  const std::uint32_t frontier = c.rewrite_checkpoint.frontier;
  return frontier == target || ((a.view.reuse_path == 2 || a.view.reuse_path == 3) &&
                                frontier == a.view.resume_frontier && target <= frontier);
}

// Whether a prompt position from `from` on belongs to a media item.
bool has_media_position(const PreparedPromptContents& prompt, std::uint32_t from) {
  for (std::uint64_t i = from; i < prompt.token_kinds.size(); ++i) {
    if (prompt.token_kinds[i] != 0) return true;
  }
  return false;
}

// The spans of the Vision suffix over its control plan, which starts at the
// first planned item. Payloads no planned item uses are dropped.
std::vector<execution::VisionSuffixSpan> plan_vision_suffix(const VisionWork& work,
                                                            PreparedPromptContents& prompt,
                                                            std::shared_ptr<const VisionControlPlan>& plan) {
  std::vector<bool> used(prompt.payloads.size(), false);
  for (const VisionWorkEntry& e : work.entries) {
    if (e.item >= prompt.payloads.size() || !prompt.payloads[e.item])
      throw std::logic_error("Vision plan references a missing media payload");
    used[e.item] = true;
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) prompt.payloads[i].reset();
  }
  if (!work.control) throw std::logic_error("Vision suffix plan has no prepared metadata");
  const std::uint32_t first = work.entries.front().item;
  plan = std::make_shared<const VisionControlPlan>(build_vision_control_plan(prompt, *work.control, first));
  std::vector<execution::VisionSuffixSpan> spans;
  spans.reserve(work.entries.size());
  for (const VisionWorkEntry& e : work.entries) {
    if (e.item < first) throw std::logic_error("Vision suffix item order changed during admission");
    if (e.item - first >= plan->items.size())
      throw std::logic_error("Vision suffix control does not cover a planned item");
    spans.push_back({e.consumer_start, e.end, e.item, e.item - first});
  }
  return spans;
}

// The victims a plan names: none may be its source (nor, for a shared one,
// a prefix some lane reads) and none may be named twice. Checked before the
// validation, which refuses the same plans without saying why.
void check_victim_claims(const SequenceStorage& storage, const AdmissionAssessmentRecord& a,
                         std::span<const PressureVictim> victims,
                         std::span<const SharedPressureVictim> shared_victims) {
  for (std::size_t k = 0; k < victims.size(); ++k) {
    const ContinuationHandle& v = victims[k].owner;
    if (a.has_source_continuation && v.slot == a.source_slot && v.generation == a.source_generation)
      throw std::logic_error("materialization source was also selected as a victim");
    for (std::size_t j = 0; j < k; ++j) {
      if (victims[j].owner.slot == v.slot && victims[j].owner.generation == v.generation)
        throw std::logic_error("materialization victim capability is duplicated");
    }
  }
  for (std::size_t k = 0; k < shared_victims.size(); ++k) {
    const SharedPrefixHandle& v = shared_victims[k].owner;
    const bool source = a.has_shared_source && v.slot == a.shared_slot && v.generation == a.shared_generation;
    const bool read = v.slot < storage.config().shared_capacity &&
                      storage.shared_header(v.slot).state == SlotState::retained &&
                      storage.shared_header(v.slot).generation == v.generation &&
                      storage.shared_prefix(v.slot).pin_count != 0;
    if (source || read) throw std::logic_error("materialization shared source was also selected as a victim");
    for (std::size_t j = 0; j < k; ++j) {
      if (shared_victims[j].owner.slot == v.slot && shared_victims[j].owner.generation == v.generation)
        throw std::logic_error("materialization shared victim capability is duplicated");
    }
  }
}

}  // namespace

Materializations::Materializations(RoundEnvironment& env, ProgramEpoch& epoch, const PendingBatches& pending)
    : env_(&env), epoch_(&epoch), pending_(&pending) {}

Materializations::~Materializations() { abort_all(); }

std::uint8_t Materializations::validate(const AdmissionAssessmentRecord& a,
                                        const PreparedPromptContents& prompt,
                                        std::span<const PressureVictim> victims,
                                        std::span<const SharedPressureVictim> shared_victims) const {
  return validate_with(a, &prompt, victims, shared_victims);
}

std::uint8_t Materializations::validate_choice(const AdmissionAssessmentRecord& a,
                                               std::span<const PressureVictim> victims,
                                               std::span<const SharedPressureVictim> shared_victims) const {
  return validate_with(a, nullptr, victims, shared_victims);
}

std::uint8_t Materializations::validate_with(const AdmissionAssessmentRecord& a,
                                             const PreparedPromptContents* prompt,
                                             std::span<const PressureVictim> victims,
                                             std::span<const SharedPressureVictim> shared_victims) const {
  const SequenceStorage& storage = *env_->storage;
  if (!a.plan) return 2;
  if (slot_ || pending_->has_pending() || storage.has_busy_active_continuation()) return 1;
  if (a.lane >= env_->lane_count() || (a.has_source_continuation && a.has_shared_source)) return 2;
  if (prompt != nullptr && prompt->ids.size() != a.view.prompt_tokens) return 2;
  if ((a.has_source_continuation || a.has_shared_source) != (a.view.reuse_path != 0)) return 2;
  if (a.has_source_continuation) {
    if (a.source_slot >= storage.config().private_capacity) return 2;
    if (storage.private_header(a.source_slot).state != SlotState::retained ||
        storage.private_header(a.source_slot).generation != a.source_generation) {
      return 1;
    }
    // A split priced while the image was idle waits until it is idle again.
    if (a.replica_split != 0) {
      std::optional<SelectedCheckpoint> anchor;
      if (a.view.reuse_path == 4 && a.checkpoint)
        anchor = SelectedCheckpoint{a.checkpoint->kind, a.checkpoint->frontier, a.checkpoint->ordinal};
      const StateImageHandle image =
          storage.materialization_path_state(storage.continuation(a.source_slot), a.view.reuse_path, anchor);
      if (!is_splittable_checkpoint(*storage.stores().state_images, image)) return 1;
    }
  }
  if (a.has_shared_source) {
    if (a.shared_slot >= storage.config().shared_capacity) return 2;
    if (storage.shared_header(a.shared_slot).state != SlotState::retained ||
        storage.shared_header(a.shared_slot).generation != a.shared_generation) {
      return 1;
    }
  }
  // A rewrite checkpoint the request keeps from its source must still serve
  // it.
  if (a.rewrite_check_not_needed == 0 && !rewrite_retention_holds(storage, a, prompt)) return 1;
  if (const std::uint8_t pressure = validate_pressure(a, victims, shared_victims); pressure != 0) return pressure;
  const RequestLane& lane = storage.lane(a.lane);
  if (lane.generation != a.lane_generation || lane.state != LaneState::free ||
      lane.binding != storage.unbound()) {
    return 1;
  }
  if (prompt != nullptr && !source_serves_prompt(a, *prompt)) return 1;
  return 0;
}

bool Materializations::source_serves_prompt(const AdmissionAssessmentRecord& a,
                                            const PreparedPromptContents& prompt) const {
  const SequenceStorage& storage = *env_->storage;
  const std::uint32_t t = a.view.resume_frontier;
  const std::optional<CheckpointSelector>& k = a.checkpoint;
  if (a.has_shared_source) {
    // The prompt still extends the prefix, whose checkpoint is the one the
    // assessment restores.
    const SharedPrefix& source = storage.shared_prefix(a.shared_slot);
    if (!source.identity || !source.identity->backing ||
        !prompt_matches_resident_prefix(prompt, source.identity->backing->token_ids,
                                        source.identity->backing->identity, t))
      return false;
    return a.view.reuse_path != 5 || (k && k->kind == 3 && k->frontier == source.frontier && k->ordinal == 0);
  }
  if (!a.has_source_continuation) return true;
  const PrivateContinuation& source = storage.continuation(a.source_slot);
  if (!prompt_matches_resident_prefix(prompt, source.candidate_tokens, source.identity, t)) return false;
  if (a.view.reuse_path == 2 || a.view.reuse_path == 3) {
    if (!source.rewrite_present || !source.rewrite_checkpoint.rewrite || source.rewrite_checkpoint.frontier != t ||
        a.view.reuse_path != 2 + (source.rewrite_checkpoint.rewrite_kind ? 1 : 0))
      return false;
  }
  if (a.view.reuse_path == 4) {
    const StateImageStore* images = storage.stores().state_images;
    return k && k->kind == 4 && images != nullptr &&
           std::any_of(source.long_anchors.begin(), source.long_anchors.end(), [&](const LongAnchor& l) {
             return l.frontier == k->frontier && l.ordinal == k->ordinal && images->is_live(l.image);
           });
  }
  return true;
}

std::uint8_t Materializations::begin(const AdmissionAssessmentRecord& a, PreparedPromptContents& prompt,
                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                     std::span<const PressureVictim> victims,
                                     std::span<const SharedPressureVictim> shared_victims) {
  if (cancel && cancel->load()) return 1;
  check_victim_claims(*env_->storage, a, victims, shared_victims);
  if (validate(a, prompt, victims, shared_victims) != 0)
    throw std::logic_error("materialization changed after successful preflight");
  if (slot_ || pending_->has_pending()) throw std::logic_error("Program already owns a physical transaction");
  if (!a.plan) throw std::invalid_argument("materialization reservation is invalid");
  SequenceStorage& storage = *env_->storage;
  if (a.lane >= env_->lane_count() || storage.lane(a.lane).generation != a.lane_generation ||
      storage.lane(a.lane).state != LaneState::free || storage.lane(a.lane).binding != storage.unbound()) {
    throw std::logic_error("materialization activation is stale");
  }

  MaterializationTransaction tx;
  serial_ = serial_ == ~std::uint64_t{0} ? 1 : serial_ + 1;
  tx.serial = serial_;
  tx.lane = a.lane;
  tx.lane_generation = a.lane_generation;
  tx.cancel = std::move(cancel);
  tx.has_private_source = a.has_source_continuation;
  tx.consumes_private_source = a.has_source_continuation && a.consumes_source != 0 ? 1 : 0;
  tx.source_slot = a.source_slot;
  tx.source_generation = a.source_generation;
  tx.has_shared_source = a.has_shared_source;
  tx.shared_slot = a.shared_slot;
  tx.shared_generation = a.shared_generation;
  tx.reuse_path = a.view.reuse_path;
  tx.resume_frontier = a.view.resume_frontier;
  tx.consume_rewrite = a.rewrite_mode != 0;
  if (a.view.reuse_path == 4 && a.checkpoint)
    tx.anchor = SelectedCheckpoint{a.checkpoint->kind, a.checkpoint->frontier, a.checkpoint->ordinal};
  // The materialization's own requirement; what its owners leave the
  // source is counted as they go (settle_source_shares).
  tx.requirements = a.own_requirements.value_or(a.requirements);
  tx.main_cow = tx.consumes_private_source && a.main_tail_cow != 0 && a.view.resume_frontier % 64 != 0;
  // The full pages a consumed source shares, while every victim is in
  // place: those the victims leave to it are counted once the victims gave
  // way. The entitlement counts the partial tail page already: a forked
  // space's tail is copied whoever holds it, one taken over in place (the
  // victims leave it to the source) is the lane's.
  const DecodeBackend decode = env_->decode_backend();
  const std::uint32_t backend_tokens =
      decode == DecodeBackend::mtp ? (tx.resume_frontier == 0 ? 0 : tx.resume_frontier - 1)
                                   : (decode == DecodeBackend::dflash ? tx.resume_frontier : 0);
  tx.backend_cow = tx.consumes_private_source && a.backend_tail_cow != 0 && backend_tokens % 64 != 0;
  if (tx.consumes_private_source && (!victims.empty() || !shared_victims.empty())) {
    const std::uint32_t t = tx.resume_frontier;
    tx.source_shares = source_page_shares(storage, storage.continuation(tx.source_slot), t / 64 * 64,
                                          backend_tokens / 64 * 64, victims, shared_victims);
  }
  tx.main_staged = a.main_tail_backed_up != 0;
  tx.backend_staged = a.backend_tail_backed_up != 0;
  tx.plans_replica_split = a.replica_split != 0;
  tx.copies_source_state = tx.consumes_private_source && a.copy_source_state != 0;
  if (tx.has_private_source || tx.has_shared_source) {
    const KvAddressBundle& bundle = tx.has_private_source ? storage.continuation(tx.source_slot).bundle
                                                          : storage.shared_prefix(tx.shared_slot).bundle;
    if (!bundle.present) throw std::logic_error("materialization source has no KV address space");
  }
  // Room for one observation per class for each owner and the lane.
  const std::uint64_t owners = victims.size() + shared_victims.size();
  if (owners > 0x5555555555555554ull)
    throw std::overflow_error("materialization transfer observation capacity overflow");
  tx.observations.reserve(3 * (owners + 1));
  for (const PressureVictim& v : victims) tx.pressure_owners.push_back(pressure_owner_work(v));
  for (const SharedPressureVictim& v : shared_victims) tx.shared_victims.push_back(shared_pressure_work(v));
  tx.pressure_settled = victims.empty() && shared_victims.empty();
  if (!tx.consumes_private_source) {
    std::optional<std::uint32_t> destination = free_continuation_slot(storage);
    bool awaits_victim = false;
    for (std::size_t k = 0; k < victims.size() && !destination; ++k) {
      if (victims[k].disposition != 1) continue;
      destination = victims[k].owner.slot;
      awaits_victim = true;
    }
    if (!destination) throw std::logic_error("preserving materialization has no continuation destination");
    tx.continuation = ContinuationDestination{*destination, true, awaits_victim, false};
  }

  const std::uint64_t start = PhaseTimer::steady_now();
  try {
    tx.plan = a.plan;
    tx.state_images = a.requirements.fresh_demand.state_images;
    const std::uint32_t n = static_cast<std::uint32_t>(prompt.ids.size());
    const bool vision_suffix = a.vision_work.has_value();
    if (n != tx.plan->view.prompt_tokens || (vision_suffix && prompt.payloads.empty())) {
      throw std::invalid_argument("request plan does not describe the prepared prompt");
    }
    if (prompt.rewrite_checkpoint &&
        (prompt.rewrite_checkpoint->token == 0 || prompt.rewrite_checkpoint->token > n)) {
      throw std::invalid_argument("prepared prompt has an invalid rewrite checkpoint");
    }
    if (has_media_position(prompt, a.resume_frontier) != vision_suffix)
      throw std::invalid_argument("request plan does not describe the prompt suffix modality");
    if ((tx.reuse_path == 0) != (tx.has_private_source == 0 && tx.has_shared_source == 0) ||
        (tx.has_private_source && (tx.reuse_path < 1 || tx.reuse_path > 4)) ||
        (tx.has_shared_source && tx.reuse_path != 5)) {
      throw std::logic_error("materialization source does not match the selected reuse path");
    }
    if (tx.has_shared_source) {
      const SharedPrefix& source = storage.shared_prefix(tx.shared_slot);
      if (!source.identity || !source.identity->backing ||
          !prompt_matches_resident_prefix(prompt, source.identity->backing->token_ids,
                                          source.identity->backing->identity, tx.resume_frontier)) {
        throw std::logic_error("planned shared prefix is no longer reusable");
      }
      if (!a.checkpoint || a.checkpoint->kind != 3 || a.checkpoint->ordinal != 0 ||
          source.frontier != tx.resume_frontier) {
        throw std::logic_error("planned shared-prefix checkpoint is unavailable");
      }
    }
    if (tx.has_private_source) {
      // The exact comparison, repeated now that the prompt is in hand.
      const PrivateContinuation& source = storage.continuation(tx.source_slot);
      if (!prompt_matches_resident_prefix(prompt, source.candidate_tokens, source.identity,
                                          tx.resume_frontier)) {
        throw std::logic_error("planned resident prefix is no longer reusable");
      }
      if (tx.reuse_path == 1 &&
          (!source.endpoint_present || source.committed_frontier != tx.resume_frontier)) {
        throw std::logic_error("planned resident prefix is no longer reusable");
      }
      if (tx.reuse_path == 4 &&
          (!tx.anchor || tx.anchor->kind != 4 || tx.anchor->frontier != tx.resume_frontier ||
           std::none_of(source.long_anchors.begin(), source.long_anchors.end(), [&](const LongAnchor& l) {
             return l.frontier == tx.anchor->frontier && l.ordinal == tx.anchor->ordinal &&
                    storage.stores().state_images->is_live(l.image);
           }))) {
        throw std::logic_error("planned long-anchor checkpoint is unavailable");
      }
      if ((tx.reuse_path == 2 || tx.reuse_path == 3) &&
          (!source.rewrite_present || !source.rewrite_checkpoint.rewrite ||
           source.rewrite_checkpoint.frontier != tx.resume_frontier ||
           tx.reuse_path != 2 + (source.rewrite_checkpoint.rewrite_kind ? 1 : 0))) {
        throw std::logic_error("planned rewrite checkpoint is unavailable");
      }
    }
    // The request's rewrite checkpoint: kept from the source, or captured
    // where the prompt puts it.
    if (a.rewrite_mode == 0 &&
        (!prompt.rewrite_checkpoint || !tx.has_private_source ||
         !storage.can_reuse_rewrite_checkpoint(prompt, prompt.rewrite_checkpoint->token,
                                               storage.continuation(tx.source_slot), tx.reuse_path,
                                               tx.resume_frontier))) {
      throw std::logic_error("planned rewrite checkpoint retention is unavailable");
    }
    if (a.rewrite_mode == 1) {
      const bool planned =
          prompt.rewrite_checkpoint &&
          std::any_of(a.private_captures.begin(), a.private_captures.end(), [&](const CaptureOpportunity& c) {
            return c.rewrite_tag && *c.rewrite_tag == (prompt.rewrite_checkpoint->preserved ? 1 : 0) &&
                   c.frontier == prompt.rewrite_checkpoint->token;
          });
      if (!planned) throw std::logic_error("planned rewrite checkpoint capture is invalid");
    }
    // Every planned capture keeps a prefix of this prompt past the reused
    // one (a shared publication of exactly the reused prefix excepted).
    for (const CaptureOpportunity& c : a.private_captures) {
      const bool promotion = c.shared_marker && !c.rewrite_tag && !c.private_marker;
      if (!c.identity || c.identity->frontier != c.frontier || !c.identity->backing ||
          !(c.frontier > tx.resume_frontier || (promotion && c.frontier == tx.resume_frontier)) ||
          c.frontier > n ||
          !prompt_matches_resident_prefix(prompt, c.identity->backing->token_ids, c.identity->backing->identity,
                                          c.frontier)) {
        throw std::logic_error("planned capture identity is invalid");
      }
    }
    RequestLane& lane = storage.lane(a.lane);
    if (lane.staged) throw std::logic_error("free request lane retained prefill bookkeeping");

    std::shared_ptr<const VisionControlPlan> vision_plan;
    std::vector<execution::VisionSuffixSpan> vision_spans;
    if (vision_suffix) {
      vision_spans = plan_vision_suffix(*a.vision_work, prompt, vision_plan);
    } else {
      prompt.payloads.clear();
    }

    tx.staged_tokens = prompt.ids;
    build_resident_prefix_identity(tx.staged_identity, prompt);
    build_prefix_shortlist(tx.staged_shortlist, prompt);
    tx.staging_engaged = true;
    StagedPrefill staged;
    staged.prompt_tokens = n;
    staged.reused_tokens = tx.resume_frontier;
    staged.cursor = tx.resume_frontier;
    staged.reuse_path = tx.reuse_path;
    if (env_->decode_backend() == DecodeBackend::mtp) {
      // The drafts the prompt's end proposes for the first decode round.
      const std::uint32_t capacity = tx.plan->view.generated_capacity;
      const std::uint32_t max_context = env_->max_context;
      staged.mtp = 1;
      staged.initial_mtp_extent = std::min({env_->draft_window, capacity < 2 ? 0u : capacity - 2,
                                            n + 1 < max_context ? max_context - n - 1 : 0u});
      // A reused prefix's last MTP entry is written again with the token
      // that follows it in this prompt.
      if (tx.reuse_path != 0) staged.mtp_bridge = tx.resume_frontier < n ? 1 : 2;
    }
    if (tx.plan->view.capture_enabled) staged.captures = a.private_captures;
    staged.prompt = std::move(prompt);
    const std::uint64_t now = PhaseTimer::steady_now();
    staged.prefill_seconds = now > start ? static_cast<double>(now - start) * 1e-9 : 0.0;
    lane.staged = std::move(staged);
    if (vision_suffix) {
      if (env_->vision_workspace == nullptr)
        throw std::logic_error("Vision prefill has no startup workspace plan");
      execution::VisionSessionInputs in;
      in.device = env_->device;
      in.config = env_->vision_config;
      in.weights = env_->vision_weights;
      in.workspace_span = env_->vision_span;
      in.workspace = *env_->vision_workspace;
      in.prompt = &lane.staged->prompt;
      in.control = std::move(vision_plan);
      in.spans = std::move(vision_spans);
      in.request_extent = static_cast<std::uint32_t>(a.vision_work->largest_merged_tokens);
      in.output_high_water = &vision_output_high_water_;
      lane.staged->vision = execution::make_vision_prefill_plan(std::move(in));
    }

    if (tx.continuation.present && !tx.continuation.awaits_victim) {
      if (storage.private_header(tx.continuation.slot).state != SlotState::free) {
        throw std::logic_error("materialization continuation destination changed");
      }
      storage.private_header(tx.continuation.slot).state = SlotState::reserved;
    }
  } catch (...) {
    abort(tx);
    throw;
  }
  *epoch_ = next_program_epoch(*epoch_);
  slot_.emplace(std::move(tx));
  return 0;
}

bool Materializations::cancelled(MaterializationTransaction& tx,
                                 const std::atomic<bool>* cancel) const noexcept {
  if ((tx.cancel && tx.cancel->load()) || (cancel != nullptr && cancel->load())) tx.cancel_requested = true;
  return tx.cancel_requested;
}

bool Materializations::claims(std::uint32_t slot, std::uint64_t generation) const noexcept {
  if (!slot_) return false;
  if (slot_->has_private_source && slot_->source_slot == slot && slot_->source_generation == generation)
    return true;
  for (const PressureOwnerWork& v : slot_->pressure_owners) {
    if (!v.committed && v.handle.slot == slot && v.handle.generation == generation) return true;
  }
  return false;
}

void Materializations::settle_source_shares(MaterializationTransaction& tx) const {
  if (tx.source_shares.empty()) return;
  // What each victim gave up, as it went in the end: a move the Host room
  // could not hold made it go whole.
  std::vector<std::uint8_t> removal;
  for (const PressureOwnerWork& v : tx.pressure_owners)
    removal.push_back(v.disposition == 1 ? 1 : (v.checkpoint_drops.empty() ? 0 : 2));
  for (const SharedPressureWork& v : tx.shared_victims) removal.push_back(v.disposition == 1 ? 1 : 0);
  const SequenceStorage& storage = *env_->storage;
  const SourceExclusivePages left =
      source_pages_left_by_victims(storage, storage.continuation(tx.source_slot), tx.source_shares, removal);
  tx.source_shares.clear();
  // The lane's entitlement counts them, the source's release and the peak
  // their footprint.
  ContextRequirements& q = tx.requirements;
  q.entitlement = add_context_resources(q.entitlement, left.units);
  q.released = add_context_resources(q.released, left.footprint);
  q.peak_demand = add_context_resources(q.peak_demand, left.footprint);
}

void Materializations::prepare_source(MaterializationTransaction& tx) {
  if (tx.source_prepared || !tx.plan)
    throw std::logic_error("materialization source preparation state is invalid");
  tx.source_prepared = true;
  if (tx.consumes_private_source) prepare_consumed_source(tx);
}

void Materializations::prepare_capacity(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  if (tx.transfer_batch_prepared || !tx.plan || tx.lane >= env_->lane_count() ||
      !storage.lane(tx.lane).staged || !tx.source_prepared) {
    throw std::logic_error("materialization preparation state is invalid");
  }
  const std::uint64_t start = PhaseTimer::steady_now();
  if (tx.has_private_source || tx.has_shared_source) {
    if (tx.consumes_private_source) {
      prepare_consumed_capacity(tx);
    } else {
      prepare_fork_capacity(tx);
    }
    RequestLane& lane = storage.lane(tx.lane);
    const std::uint64_t now = PhaseTimer::steady_now();
    if (now > start) lane.staged->prefill_seconds += static_cast<double>(now - start) * 1e-9;
    return;
  }
  StateImageStore& images = *storage.stores().state_images;
  if (tx.state_images > 2)
    throw std::logic_error("materialization state reservation exceeds the active contract");
  // The first image is the root's execution state, zeroed and active; a
  // second one waits as the destination of a later fork.
  while (tx.reserved_count < tx.state_images) {
    const std::optional<StateImageHandle> image = tx.reserved_count == 0
                                                      ? images.allocate_active(env_->device->stream())
                                                      : images.reserve_device_destination();
    if (!image) throw std::bad_alloc();
    tx.reserved_images[tx.reserved_count++] = *image;
  }
  if (tx.reserved_count == 0 || !tx.continuation.present ||
      storage.private_header(tx.continuation.slot).state != SlotState::reserved) {
    throw std::logic_error("root materialization destination is not reserved");
  }
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  tx.main_destination = main.take_free_slot();
  if (!tx.main_destination) throw std::logic_error("root Text KV address descriptor is unavailable");
  if (tx.plan->backend_kv_pages != 0) {
    if (storage.stores().backend_kv == nullptr)
      throw std::logic_error("root Backend KV store is unavailable");
    tx.backend_destination = storage.stores().backend_kv->take_free_slot();
    if (!tx.backend_destination) throw std::logic_error("root Backend KV address descriptor is unavailable");
  }
  if (tx.plan->main_kv_pages == 0) {
    throw std::logic_error("materialization KV addresses do not match their entitlements");
  }
  tx.main_activation =
      main.reserve_activation(*tx.main_destination, tx.plan->main_kv_pages, tx.lane, std::nullopt);
  if (tx.backend_destination) {
    tx.backend_activation = storage.stores().backend_kv->reserve_activation(
        *tx.backend_destination, tx.plan->backend_kv_pages, tx.lane, std::nullopt);
  }
  tx.transfer_batch_prepared = true;
  RequestLane& lane = storage.lane(tx.lane);
  const std::uint64_t now = PhaseTimer::steady_now();
  if (now > start) lane.staged->prefill_seconds += static_cast<double>(now - start) * 1e-9;
}

MaterializationResult Materializations::step(const std::atomic<bool>* cancel) {
  if (!slot_ || slot_->terminal) throw std::logic_error("Program has no progressable context transaction");
  MaterializationTransaction& tx = *slot_;
  // A cancel does not interrupt a wait for copies in flight: it is honoured
  // at the first check once they completed.
  const auto waits = [&] {
    const bool in_flight = tx.pressure_in_flight || tx.restores_in_flight || tx.fork_copies_in_flight ||
                           tx.tail_copies_in_flight;
    return in_flight && (transfer_done_ == nullptr || !transfer_done_->is_complete());
  };
  if (cancelled(tx, cancel) && !waits()) return finish_aborted(tx);
  if (!tx.pressure_settled) {
    // The victims give way first: those that go whole go and the others'
    // Host copies and checkpoints that go are given up before any move is
    // issued; the others change once their copies completed. A cancel
    // meanwhile aborts once the moves completed, and what went stays gone.
    if (!tx.pressure_in_flight) {
      tx.phase = 1;
      try {
        prepare_pressure(tx);
      } catch (...) {
        abort(tx);
        throw;
      }
      if (tx.pressure_in_flight) return MaterializationResult{};
    } else if (transfer_done_ == nullptr || !transfer_done_->is_complete()) {
      tx.phase = 2;
      return MaterializationResult{};
    }
    if (cancelled(tx, cancel)) return finish_aborted(tx);
    try {
      check_shared_victims(tx);
    } catch (...) {
      abort(tx);
      throw;
    }
    tx.phase = 3;
    commit_pressure(tx);
    settle_source_shares(tx);
  }
  if (!tx.pressure_settled)
    throw std::logic_error("materialization pressure transition did not reach a stable phase");
  tx.phase = 4;
  if (!tx.source_prepared) prepare_source(tx);
  if (cancelled(tx, cancel) && !waits()) return finish_aborted(tx);
  const bool forks = tx.has_shared_source || (tx.has_private_source && !tx.consumes_private_source) ||
                     tx.main_cow || tx.backend_cow;
  if (tx.restores_in_flight) {
    // The restores publish once their copies completed; a cancel meanwhile
    // aborts them once the copies completed and keeps the Host copies.
    if (transfer_done_ == nullptr || !transfer_done_->is_complete()) return MaterializationResult{};
    observe_restore_batch(tx);
    if (cancelled(tx, cancel)) return finish_aborted(tx);
    publish_restores(tx);
    if (tx.consumes_private_source) finish_consumed_restores(tx);
    if (forks && prepare_prefix_forks(tx)) return MaterializationResult{};
  }
  if (tx.fork_copies_in_flight || tx.tail_copies_in_flight) {
    if (transfer_done_ == nullptr || !transfer_done_->is_complete()) return MaterializationResult{};
    const bool tails_copied = tx.tail_copies_in_flight;
    if (tails_copied) {
      observe_tail_batch(tx);
    } else {
      observe_fork_batch(tx);
    }
    tx.fork_copies_in_flight = false;
    tx.tail_copies_in_flight = false;
    if (cancelled(tx, cancel)) return finish_aborted(tx);
    // A staged fork's source tail goes to Host once the fork has its copy.
    if (!tails_copied && copy_retained_tails(tx)) return MaterializationResult{};
    release_retained_tails(tx);
  }
  if (!tx.transfer_batch_prepared) {
    prepare_capacity(tx);
    if (issue_restores(tx)) return MaterializationResult{};
    if (forks && prepare_prefix_forks(tx)) return MaterializationResult{};
  }
  if (cancelled(tx, cancel)) return finish_aborted(tx);
  MaterializationResult result;
  try {
    result.published = publish_admission(*env_, tx);
  } catch (...) {
    abort(tx);
    throw;
  }
  tx.staged_tokens.clear();
  tx.staged_identity = ResidentPrefixIdentity{};
  tx.staged_shortlist = PrefixShortlist{};
  tx.terminal = true;
  result.status = 1;
  report_pressure(tx, result);
  report_private_source(tx, result, true);
  report_shared_source(tx, result, true);
  result.observations = std::move(tx.observations);
  result.counters = tx.counters;
  return result;
}

MaterializationResult Materializations::finish_aborted(MaterializationTransaction& tx) noexcept {
  abort(tx);
  tx.terminal = true;
  MaterializationResult result;
  result.status = 2;
  result.observations = std::move(tx.observations);
  result.counters = tx.counters;
  report_pressure(tx, result);
  try {
    report_private_source(tx, result, false);
  } catch (...) {
    // The source vanished under the transaction: the result goes without
    // its summary and the engine finds the owner stale.
    result.private_source = PrivateSourceResult{};
  }
  try {
    report_shared_source(tx, result, false);
  } catch (...) {
    result.shared_source.reset();
  }
  return result;
}

void Materializations::abort(MaterializationTransaction& tx) noexcept {
  SequenceStorage& storage = *env_->storage;
  if (tx.lane < env_->lane_count() && storage.lane(tx.lane).state == LaneState::free &&
      storage.lane(tx.lane).binding == storage.unbound()) {
    storage.lane(tx.lane).staged.reset();
  }
  // A tail copy in flight still writes the fork's destination page; one
  // whose enqueue failed part-way is in flight without the flag.
  if (env_->device != nullptr) cudaStreamSynchronize(env_->device->transfer_stream());
  // A batch issued before the abort is observed once its copies completed.
  try {
    if (tx.restores_in_flight) observe_restore_batch(tx);
    if (tx.fork_copies_in_flight) observe_fork_batch(tx);
    if (tx.tail_copies_in_flight) observe_tail_batch(tx);
  } catch (...) {
    tx.batch_classes = 0;  // only the batch's timing is lost
  }
  tx.fork_copies_in_flight = false;
  tx.tail_copies_in_flight = false;
  tx.forks_prepared = false;
  abort_restores(tx);
  abort_retained_tail(storage.stores().host_kv_extents, tx.main_tail);
  abort_retained_tail(storage.stores().host_kv_extents, tx.backend_tail);
  // Moves not committed give their Host reservations back; their owners
  // keep every Device page.
  tx.pressure_in_flight = false;
  abort_pressure_owner_work(storage, tx.pressure_owners);
  abort_shared_pressure_work(storage, tx.shared_victims);
  tx.main_fork.abort();
  tx.backend_fork.abort();
  tx.backend_activation.reset();
  tx.main_activation.reset();
  if (tx.backend_destination && storage.stores().backend_kv != nullptr) {
    storage.stores().backend_kv->release(*tx.backend_destination);
  }
  tx.backend_destination.reset();
  if (tx.main_destination) storage.stores().main_kv->release(*tx.main_destination);
  tx.main_destination.reset();
  for (std::uint32_t i = 0; i < tx.reserved_count; ++i)
    storage.stores().state_images->release(tx.reserved_images[i]);
  tx.reserved_images = {};
  tx.reserved_count = 0;
  tx.replica_split = false;
  if (tx.continuation.present && tx.continuation.slot < storage.config().private_capacity &&
      storage.private_header(tx.continuation.slot).state == SlotState::reserved) {
    storage.free_continuation_slot(tx.continuation.slot);
  }
  tx.transfer_batch_prepared = false;
  tx.staging_engaged = false;
  tx.staged_tokens.clear();
  tx.staged_identity = ResidentPrefixIdentity{};
  tx.staged_shortlist = PrefixShortlist{};
}

void Materializations::release() noexcept {
  if (slot_ && slot_->terminal) slot_.reset();
}

void Materializations::abort_all() noexcept {
  if (!slot_) return;
  if (!slot_->terminal) abort(*slot_);
  slot_.reset();
}

}  // namespace drelix::models::qwen3_5
