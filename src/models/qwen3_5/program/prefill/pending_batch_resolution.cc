/*
 * Settles a decided batch row by row: a cancelled row gives its lane's resources back, any other
 * goes through resolve_pending_round. A lone prefill row is handled first, whatever the backend;
 * after that a speculative backend takes the whole batch, and what remains must be ordinary
 * rounds.
 */
#include "models/qwen3_5/program/prefill/pending_batch_resolution.h"

#include <stdexcept>

#include "models/qwen3_5/program/decode/pending_round_resolution.h"
#include "models/qwen3_5/program/prefill/speculative_resolution.h"

namespace drelix::models::qwen3_5 {
void release_cancelled_lane(RoundEnvironment& env, std::uint32_t lane, const char* message) {
  SequenceStorage& storage = *env.storage;
  PrivateContinuation& c = storage.active_sequence(lane);
  // Releasability is asked first, so a lane that fails the test is never handed to the release
  // call; a release that reports failure throws the same message.
  if (!storage.can_release_lane_resources(c, lane) || !storage.release_lane_resources(c, lane)) {
    throw std::logic_error(message);
  }
}

PhaseTimes resolve_pending_batch(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                                 std::span<const std::uint32_t> accepted,
                                 std::span<const std::uint8_t> finish, std::span<const std::uint8_t> cancel,
                                 std::span<const std::optional<std::uint32_t>> splits, PhaseTimes* sink) {
  PhaseTimer timer(Phase::Post, sink);
  const std::size_t n = lanes.size();
  if (n == 0 || n > env.lane_count() || accepted.size() != n || finish.size() != n || cancel.size() != n ||
      splits.size() != n) {
    throw std::invalid_argument("pending batch resolution has inconsistent membership");
  }
  SequenceStorage& storage = *env.storage;

  // The range test precedes the lane lookup. Prefill rows are accepted here only alone; among
  // several rows of an ordinary backend, one fails the kind check further down.
  if (n == 1 && lanes[0] < env.lane_count() && storage.lane(lanes[0]).pending.kind == PendingKind::Prefill) {
    RequestLane& lane = storage.lane(lanes[0]);
    if (lane.state != LaneState::pending) {
      throw std::logic_error("prefill pending token no longer matches Program state");
    }
    if (cancel[0] != 0) {
      // A cancelled prefill row must accept no token and be marked finished.
      if (accepted[0] != 0 || finish[0] == 0)
        throw std::logic_error("cancelled prefill pending decision is invalid");
      release_cancelled_lane(env, lanes[0], "cancelled prefill lane is not strictly releasable");
    } else {
      // The nested call reports its own times, which are added here, so Post is paused meanwhile
      // to avoid counting that span twice.
      timer.switch_to(Phase::None);
      timer.add(resolve_pending_round(env, storage.active_sequence(lanes[0]), lane, accepted[0],
                                      finish[0] != 0, splits[0], nullptr));
      timer.enter_post();
    }
    return timer.stop();
  }

  if (env.decode_backend() != DecodeBackend::ordinary) {
    resolve_speculative_batch(env, lanes, accepted, finish, cancel, splits, timer);
    return timer.stop();
  }
  // All rows are checked before any is changed: if the third is stale, the first two are still
  // pending when this throws.
  for (std::size_t i = 0; i < n; ++i) {
    if (lanes[i] >= env.lane_count() || storage.lane(lanes[i]).state != LaneState::pending ||
        storage.lane(lanes[i]).pending.kind != PendingKind::Ordinary) {
      throw std::logic_error("ordinary pending batch no longer matches Program state");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel[i] != 0) {
      release_cancelled_lane(env, lanes[i], "cancelled decode lane is not strictly releasable");
    } else {
      timer.switch_to(Phase::None);
      timer.add(resolve_pending_round(env, storage.active_sequence(lanes[i]), storage.lane(lanes[i]),
                                      accepted[i], finish[i] != 0, splits[i], nullptr));
      timer.enter_post();
    }
  }
  return timer.stop();
}

}  // namespace drelix::models::qwen3_5
