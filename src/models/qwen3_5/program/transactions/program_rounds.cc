/*
 * Guards and routes each admission, prefill, decode, release and transaction step to the component
 * that does the work, and ties these together through one shared program epoch. An assessment is
 * made at the current epoch, and begin_materialization refuses it once the epoch has moved, so a
 * plan cannot start against storage that has since changed. After that, control runs from the
 * stepped transaction to prefill, whose first sampled token opens a pending batch, and then to
 * decode rounds. Releases and host moves are refused while a transaction or pending batch is open,
 * because either may still depend on the storage concerned.
 */
#include "models/qwen3_5/program/transactions/program_rounds.h"

#include <stdexcept>

#include "models/qwen3_5/program/planning/private_admission.h"
#include "models/qwen3_5/program/planning/shared_admission.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"

namespace drelix::models::qwen3_5 {

// Members are built in declaration order, whatever the order of this list: batches_ must come
// before materializations_, which is given it by reference. batches_ and captures_ receive *this
// as their hooks while later members may not exist yet, so the has_ and is_claimed_ hooks must not
// be called from their constructors. The epoch is kept as a pointer to the caller's variable,
// which must outlive this object.
ProgramRounds::ProgramRounds(RoundEnvironment env, OrdinaryDecodeIo ordinary_io, PrefillStepIo prefill_io,
                             RoundModel model, ProgramEpoch& epoch, MtpDecodeIo mtp_io,
                             DFlashDecodeIo dflash_io)
    : env_(env),
      ordinary_io_(ordinary_io),
      mtp_io_(mtp_io),
      dflash_io_(std::move(dflash_io)),
      prefill_io_(prefill_io),
      model_(std::move(model)),
      epoch_(&epoch),
      batches_(env_, epoch, *this),
      materializations_(env_, epoch, batches_),
      captures_(env_, epoch, *this) {}

// Runs while all members are still alive, since they are destroyed only after this body. The
// storage behind env_ must still exist here, because abort_all releases lanes and prefixes through
// it.
ProgramRounds::~ProgramRounds() { abort_all(); }

void ProgramRounds::check_admission_destination(std::uint32_t lane) const {
  const SequenceStorage& storage = *env_.storage;
  // The range test comes before the lane lookup, so an index from the caller never reaches storage
  // unchecked. With 4 lanes, 3 passes and 4 throws.
  if (lane >= env_.lane_count()) throw std::out_of_range("admission lane is out of range");
  const RequestLane& l = storage.lane(lane);
  // Both conditions are needed: a lane marked free that still has a binding is refused as well.
  if (l.state != LaneState::free || l.binding != storage.unbound())
    throw std::logic_error("admission destination is active");
}

AdmissionAssessmentRecord ProgramRounds::assess_root(const PreparedPromptContents& prompt,
                                                     const RequestPlan& plan, std::uint32_t lane) {
  SequenceStorage& storage = *env_.storage;
  check_admission_destination(lane);
  const RequestLane& l = storage.lane(lane);
  // The literal true reports the destination as free, which check_admission_destination has just
  // established by not throwing.
  AdmissionAssessmentRecord a =
      inspect_root_admission(AssessmentContext{env_.lane_count(), env_.prefill_chunk,
                                               static_cast<std::uint8_t>(env_.decode_backend())},
                             lane, true, prompt, plan);
  // The generation is stored before the next statement because validate runs while that call's
  // arguments are evaluated, so it already sees this field but nothing that
  // complete_identity_assessment adds.
  a.lane_generation = l.generation;
  complete_identity_assessment(a, l.generation, *epoch_, storage.resource_usage(), storage.capacity_totals(),
                               materializations_.validate(a, prompt));
  return a;
}

std::optional<AdmissionAssessmentRecord> ProgramRounds::assess_private(
    const PreparedPromptContents& prompt, const RequestPlan& plan, std::uint32_t lane,
    const ContinuationHandle& source, const CheckpointSelector& checkpoint, std::uint8_t retain_source) {
  SequenceStorage& storage = *env_.storage;
  check_admission_destination(lane);
  // The handle is tested for liveness first, and the short circuit keeps its slot from being used
  // to read a header unless it passed. A live continuation in any state other than retained is
  // refused too.
  if (!storage.is_live_private_continuation(source) ||
      storage.private_header(source.slot).state != SlotState::retained) {
    throw std::logic_error("admission source continuation is stale");
  }
  const RequestLane& l = storage.lane(lane);
  std::optional<AdmissionAssessmentRecord> a =
      inspect_private_admission(AssessmentContext{env_.lane_count(), env_.prefill_chunk,
                                                  static_cast<std::uint8_t>(env_.decode_backend())},
                                lane, l.state == LaneState::free && l.binding == storage.unbound(), prompt,
                                plan, storage, source.slot, checkpoint, retain_source);
  // An empty result means this source does not fit the prompt. It is an ordinary answer, unlike
  // the stale handle above, and there is no record to stamp with a generation or epoch.
  if (!a) return a;
  a->lane_generation = l.generation;
  complete_identity_assessment(*a, l.generation, *epoch_, storage.resource_usage(), storage.capacity_totals(),
                               materializations_.validate(*a, prompt));
  return a;
}

std::optional<AdmissionAssessmentRecord> ProgramRounds::assess_shared(const PreparedPromptContents& prompt,
                                                                      const RequestPlan& plan,
                                                                      std::uint32_t lane,
                                                                      const SharedPrefixHandle& source,
                                                                      const CheckpointSelector& checkpoint) {
  SequenceStorage& storage = *env_.storage;
  check_admission_destination(lane);
  // As for private sources, liveness is checked before the slot is used, and the prefix must be in
  // the retained state.
  if (!storage.is_live_shared_prefix(source) ||
      storage.shared_header(source.slot).state != SlotState::retained)
    throw std::logic_error("admission shared-prefix source is stale");
  const RequestLane& l = storage.lane(lane);
  std::optional<AdmissionAssessmentRecord> a =
      inspect_shared_admission(AssessmentContext{env_.lane_count(), env_.prefill_chunk,
                                                 static_cast<std::uint8_t>(env_.decode_backend())},
                               lane, l.state == LaneState::free && l.binding == storage.unbound(), prompt,
                               plan, storage, source.slot, checkpoint);
  if (!a) return a;
  a->lane_generation = l.generation;
  complete_identity_assessment(*a, l.generation, *epoch_, storage.resource_usage(), storage.capacity_totals(),
                               materializations_.validate(*a, prompt));
  return a;
}

std::uint8_t ProgramRounds::begin_materialization(const AdmissionAssessmentRecord& assessment,
                                                  PreparedPromptContents& prompt,
                                                  std::shared_ptr<const std::atomic<bool>> cancel,
                                                  std::span<const PressureVictim> victims,
                                                  std::span<const SharedPressureVictim> shared_victims) {
  // Epoch 0 never matches, even if the program epoch were 0. For example, if a record is assessed
  // at epoch 7 and release_continuation then moves the epoch on, this returns 1 with prompt and
  // cancel untouched, and the caller has to assess again.
  if (assessment.epoch == 0 || assessment.epoch != *epoch_) return 1;
  // A capture and a materialization must not be open together, since step_context_transaction
  // steps only one of them and looks at captures first.
  if (captures_.has_transaction()) throw std::logic_error("Program already owns a physical transaction");
  return materializations_.begin(assessment, prompt, std::move(cancel), victims, shared_victims);
}

// Returns a default progress while the transaction is still running, so the caller calls again. On
// completion, kind tells which member is filled: 2 for capture, 1 for materialization.
ContextTransactionProgress ProgramRounds::step_context_transaction(const std::atomic<bool>* cancel) {
  ContextTransactionProgress progress;
  if (captures_.has_transaction()) {
    CaptureOutcome outcome = captures_.step(cancel);
    if (outcome.status == CaptureStatus::running) return progress;
    if (outcome.status != CaptureStatus::published && outcome.status != CaptureStatus::aborted)
      throw std::logic_error("context transaction returned an invalid status");
    progress.kind = 2;
    progress.capture = std::move(outcome);
    return progress;
  }
  MaterializationResult result = materializations_.step(cancel);
  // Status 0 means still running; 1 and 2 are both final and are passed on for the caller to tell
  // apart.
  if (result.status == 0) return progress;
  if (result.status > 2) throw std::logic_error("context transaction returned an invalid status");
  progress.kind = 1;
  progress.materialization = std::move(result);
  return progress;
}

PrefillAdvance ProgramRounds::advance_prefill(const SequenceCapability& sequence, PhaseTimes* sink) {
  SequenceStorage& storage = *env_.storage;
  // Filled by storage when a failing step abandons its lane. The step's own times are lost with
  // the exception, so the catch block adds this one to the sink before rethrowing.
  std::uint64_t abandon_ns = 0;
  PrefillAdvance advance;
  try {
    advance.step = storage.advance_prefill(sequence, &abandon_ns, [&](std::uint32_t lane) {
      return staged_prefill_step(env_, prefill_io_, lane, model_.prefill, sink, model_.mtp_bridge,
                                 model_.resume);
    });
  } catch (...) {
    if (sink != nullptr) sink->post_ns += abandon_ns;
    throw;
  }
  if (sink != nullptr) add_phase_times(*sink, advance.step.times);
  const std::uint32_t lane = sequence.lane;
  // A step yields either a pending batch or a capture offer, never both. The sampled first token
  // becomes a one-row batch with stride 1, so it goes through the same commit or abort as a decode
  // round.
  if (advance.step.sampled) {
    DecodeRoundOutput out;
    out.tokens = advance.step.sampled_tokens;
    out.token_slots = advance.step.sampled_count;
    out.stride = 1;
    advance.pending = batches_.open(std::span<const std::uint32_t>(&lane, 1), out);
  } else if (const RequestLane& l = storage.lane(lane); l.staged && l.staged->pending_offer != 0) {
    advance.offer = CaptureOffer{storage.owner(), lane, l.generation, l.staged->pending_offer};
  }
  return advance;
}

PendingBatch ProgramRounds::decode(std::span<const SequenceCapability> rows,
                                   std::span<const std::uint32_t> budgets, PhaseTimes* sink) {
  // The callback receives lane indices instead of capabilities; batches_ stands between the
  // caller's rows and the backend chosen in run_decode_batch.
  return batches_.decode(rows, budgets, sink,
                         [this](std::span<const std::uint32_t> lanes, std::span<const std::uint32_t> b,
                                PhaseTimes* s) { return run_decode_batch(lanes, b, s); });
}

DecodeRoundOutput ProgramRounds::run_decode_batch(std::span<const std::uint32_t> lanes,
                                                  std::span<const std::uint32_t> budgets, PhaseTimes* sink) {
  // There is no default case, so a compiler can warn when a new backend is not handled; a value
  // outside the enum falls through to the throw.
  switch (env_.decode_backend()) {
    case DecodeBackend::ordinary:
      return decode_ordinary_batch(env_, ordinary_io_, lanes, budgets, sink, model_.ordinary);
    case DecodeBackend::mtp:
      return decode_mtp_batch(env_, mtp_io_, lanes, budgets, sink, model_.mtp);
    case DecodeBackend::dflash:
    case DecodeBackend::dflash2:
      return decode_dflash_batch(env_, dflash_io_, lanes, budgets, sink);
  }
  throw std::logic_error("decode backend is unknown");
}

PhaseTimes ProgramRounds::force_tokens(std::span<const SequenceCapability> rows,
                                       std::span<const TokenId> tokens, std::uint32_t tokens_per_row,
                                       std::span<const std::optional<std::uint32_t>> splits,
                                       PhaseTimes* sink) {
  // The namespace qualifier is required: inside the class, the plain name would find this member
  // and not the free function.
  return qwen3_5::force_tokens(env_, batches_.has_pending(), rows, tokens, tokens_per_row, splits,
                               model_.prefill, sink);
}

SequenceSettlement ProgramRounds::discard_sequence(const SequenceCapability& sequence) {
  return qwen3_5::discard_sequence(env_, *epoch_, activity(), sequence);
}

bool ProgramRounds::release_continuation(const ContinuationHandle& handle) {
  SequenceStorage& storage = *env_.storage;
  const ProgramActivity now = activity();
  // Liveness is tested before the slot is used for the header and the releasable check. Once the
  // release is done, the epoch moves on so that earlier assessments no longer begin.
  if (now.context_transaction || now.pending_batch || !storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained ||
      !storage.is_continuation_releasable(handle.slot)) {
    return false;
  }
  storage.retire_continuation(handle.slot);
  *epoch_ = next_program_epoch(*epoch_);
  return true;
}

std::uint32_t ProgramRounds::move_continuation_kv_to_host(const ContinuationHandle& handle) {
  SequenceStorage& storage = *env_.storage;
  const ProgramActivity now = activity();
  HostKvExtentStore* extents = storage.stores().host_kv_extents;
  if (now.context_transaction || now.pending_batch || extents == nullptr ||
      !storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained) {
    return 0;
  }
  const PrivateContinuation& c = storage.continuation(handle.slot);
  // Checked before any page moves, so a refusal leaves both KV spaces and the epoch unchanged.
  if (!owner_kv_actionable(storage, c.bundle)) return 0;
  const std::uint32_t main = move_kv_space_to_host(*storage.stores().main_kv, *extents, c.bundle.main,
                                                   env_.device->stream(), env_.device->transfer_stream());
  std::uint32_t backend = 0;
  if (c.bundle.has_backend) {
    backend = move_kv_space_to_host(*storage.stores().backend_kv, *extents, c.bundle.backend, env_.device->stream(),
                                    env_.device->transfer_stream());
  }
  // The running total counts main pages only, while the return value covers both spaces. With 12
  // main and 3 backend pages, the total grows by 12, the call returns 15 and the epoch advances
  // once; with 0 and 0 the epoch stays, so existing assessments remain usable.
  kv_pages_to_host_ += main;
  if (main + backend != 0) *epoch_ = next_program_epoch(*epoch_);
  return main + backend;
}

KvHostMoveSize ProgramRounds::size_continuation_kv_move(const ContinuationHandle& handle) const noexcept {
  const SequenceStorage& storage = *env_.storage;
  const HostKvExtentStore* extents = storage.stores().host_kv_extents;
  // Uses the same guards as move_continuation_kv_to_host, and the two must be kept in step for the
  // estimate to match what a move would do.
  if (has_context_transaction() || has_pending_batch() || extents == nullptr ||
      !storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained) {
    return {};
  }
  return size_owner_kv_move(storage, storage.continuation(handle.slot).bundle);
}

bool ProgramRounds::release_shared_prefix(const SharedPrefixHandle& handle) {
  SequenceStorage& storage = *env_.storage;
  const ProgramActivity now = activity();
  // The pin count is read only after the handle is known to be live and retained; a single
  // remaining pin is enough to refuse.
  if (now.context_transaction || now.pending_batch || !storage.is_live_shared_prefix(handle) ||
      storage.shared_header(handle.slot).state != SlotState::retained ||
      storage.shared_prefix(handle.slot).pin_count != 0 ||
      !storage.is_shared_publication_releasable(handle.slot, SlotState::retained)) {
    return false;
  }
  storage.release_shared_publication(handle.slot, SlotState::retained);
  *epoch_ = next_program_epoch(*epoch_);
  return true;
}

TerminalRetention ProgramRounds::retain_terminal_sequence(const SequenceCapability& sequence) {
  return qwen3_5::retain_terminal_sequence(env_, *epoch_, activity(), sequence);
}

void ProgramRounds::abort_all() noexcept {
  // Open work is dropped first, because batches, captures and materializations refer to lanes and
  // slots that the last two calls release.
  batches_.clear();
  captures_.abort_all();
  materializations_.abort_all();
  release_all_sequences(env_);
  env_.storage->release_all_shared_prefixes();
}

}  // namespace drelix::models::qwen3_5
