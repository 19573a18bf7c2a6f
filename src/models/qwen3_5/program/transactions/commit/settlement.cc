/*
 * Ends a sequence's hold on its lane by releasing it, by turning it into a retained continuation,
 * or by clearing all lanes and slots at once. The two single-sequence paths first check that no
 * transaction is open and the capability is live, and report failure through the refused flag.
 * Success advances the lane generation and the program epoch, so the lane's earlier capabilities
 * and the old epoch no longer match.
 */
#include "models/qwen3_5/program/transactions/commit/settlement.h"

#include <stdexcept>

#include "models/qwen3_5/program/storage/context/state_image_forks.h"

namespace drelix::models::qwen3_5 {
namespace {

bool settleable(RoundEnvironment& env, const ProgramActivity& activity, const SequenceCapability& sequence) {
  return !activity.context_transaction && !activity.pending_batch && env.storage->is_live_sequence(sequence);
}

SequenceSettlement release_sequence(RoundEnvironment& env, ProgramEpoch& epoch, std::uint32_t lane) {
  SequenceStorage& storage = *env.storage;
  SequenceSettlement result;
  PrivateContinuation& c = storage.active_sequence(lane);
  const LaneStatistics statistics = storage.lane(lane).statistics;
  // A refused release returns default statistics and leaves the lane generation and the epoch as
  // they were.
  if (!storage.release_lane_resources(c, lane)) return result;
  result.statistics = statistics;
  storage.advance_lane_generation(lane);
  epoch = next_program_epoch(epoch);
  result.refused = false;
  return result;
}

}  // namespace

SequenceSettlement discard_sequence(RoundEnvironment& env, ProgramEpoch& epoch,
                                    const ProgramActivity& activity, const SequenceCapability& sequence) {
  if (!settleable(env, activity, sequence)) return {};
  const LaneState state = env.storage->lane(sequence.lane).state;
  if (state == LaneState::free || state == LaneState::pending) return {};
  return release_sequence(env, epoch, sequence.lane);
}

TerminalRetention retain_terminal_sequence(RoundEnvironment& env, ProgramEpoch& epoch,
                                           const ProgramActivity& activity,
                                           const SequenceCapability& sequence) {
  // Starts as refused and released, so each early return below reports a refusal unless the
  // release path overwrites the flag.
  TerminalRetention result;
  if (!settleable(env, activity, sequence)) return result;
  SequenceStorage& storage = *env.storage;
  const std::uint32_t l = sequence.lane;
  RequestLane& lane = storage.lane(l);
  if (lane.state != LaneState::terminal) return result;
  if (lane.retention == 0) {
    const SequenceSettlement released = release_sequence(env, epoch, l);
    result.refused = released.refused;
    result.statistics = released.statistics;
    return result;
  }
  PrivateContinuation& c = storage.active_sequence(l);
  StateImageStore& images = *storage.stores().state_images;
  // A pending fork that still has a source is refused; one without a source is undone below, and
  // execution falls back to the primary image.
  if (c.fork_pending && c.fork_source != ForkSource::none) return result;
  if (c.fork_pending) {
    abort_fork(images, c.primary, c.execution);
    if (!images.release(c.execution)) return result;
    c.execution = c.primary;
    // Each flag is cleared right after its image is released, so a call repeated after a later
    // refusal does not release that image again.
    c.fork_pending = false;
  }
  if (c.reserved_destination_present) {
    if (!images.release(c.reserved_destination)) return result;
    c.reserved_destination = StateImageHandle{};
    c.reserved_destination_present = false;
  }
  // Applies when the rewrite checkpoint is the primary image itself, whose reference is dropped
  // before that image is frozen as the endpoint. A rewrite checkpoint in another image stays with
  // the continuation.
  if (c.rewrite_present && c.rewrite == c.primary) {
    if (images.checkpoint_references(c.rewrite) == 0) return result;
    release_checkpoint_reference(images, c.rewrite);
    c.rewrite = StateImageHandle{};
    c.rewrite_present = false;
    c.rewrite_checkpoint = RewriteCheckpoint{};
  }
  // The last step that can refuse; from here on the lane is taken apart and the retention
  // completes.
  if (!images.freeze_active(c.primary)) return result;
  c.endpoint_present = true;
  storage.bind_continuation_hidden(c);
  result.summary = storage.summarize_continuation(c);
  storage.unpin_shared_prefixes(c);
  storage.drop_kv_reservations(c);
  storage.deactivate_kv_bundle(c);

  // The slot and the statistics are read before reset_lane, since the continuation handle still
  // needs the slot after the lane has let go of it.
  const std::uint32_t slot = lane.binding;
  result.statistics = lane.statistics;
  storage.reset_lane(l);
  storage.private_header(slot).state = SlotState::retained;
  storage.advance_lane_generation(l);
  result.continuation = ContinuationHandle{storage.owner(), slot, storage.private_header(slot).generation};
  result.released = false;
  result.refused = false;
  epoch = next_program_epoch(epoch);
  return result;
}

void release_all_sequences(RoundEnvironment& env) noexcept {
  SequenceStorage& storage = *env.storage;
  for (std::uint32_t l = 0; l < env.lane_count(); ++l) {
    const std::uint32_t slot = storage.lane(l).binding;
    if (slot != storage.unbound()) {
      storage.unbind_lane(storage.continuation(slot), l);
    } else {
      storage.reset_lane(l);
    }
    storage.advance_lane_generation(l);
  }
  // Runs over the whole private capacity after the lanes are unbound, so retained continuations
  // that no lane is bound to are freed too.
  for (std::uint32_t s = 0; s < storage.config().private_capacity; ++s) storage.free_continuation_slot(s);
}

}  // namespace drelix::models::qwen3_5
