/*
 * Keeps the single pending batch between a decode round and its decision. decode validates the
 * rows, runs the round and opens the batch; commit or abort then consumes the move-only token and
 * clears the slot. The slot holds its own copy of the lanes, their generations and a sequence
 * number, and a token counts only while it agrees with that copy. Once a round or a commit is
 * under way, an exception abandons the lanes and leaves no batch open.
 */
#include "models/qwen3_5/program/transactions/commit/pending_batches.h"

#include <stdexcept>

#include "models/qwen3_5/program/prefill/pending_batch_resolution.h"

namespace drelix::models::qwen3_5 {

// The moved-from token loses its owner, so is_live refuses it from then on. Its rows stay behind
// but mean nothing with a count of 0.
PendingBatch& PendingBatch::operator=(PendingBatch&& other) noexcept {
  if (this != &other) {
    owner = other.owner;
    sequence = other.sequence;
    rows = other.rows;
    count = other.count;
    round = other.round;
    other.owner = nullptr;
    other.sequence = 0;
    other.count = 0;
    other.round = DecodeRoundOutput{};
  }
  return *this;
}

PendingBatches::PendingBatches(RoundEnvironment& env, ProgramEpoch& epoch, const SequenceStorageHooks& hooks)
    : env_(&env), epoch_(&epoch), hooks_(&hooks) {}

// Offer numbers skip 0, because a pending_offer of 0 means that the lane has no offer. After the
// largest 64-bit value the counter goes on at 1.
std::uint64_t PendingBatches::next_capture_offer() {
  offer_counter_ = offer_counter_ == ~std::uint64_t{0} ? 1 : offer_counter_ + 1;
  return offer_counter_;
}

PendingBatch PendingBatches::decode(std::span<const SequenceCapability> rows,
                                    std::span<const std::uint32_t> budgets, PhaseTimes* sink,
                                    const DecodeRoundRunner& run) {
  SequenceStorage& storage = *env_->storage;
  // One batch at a time: the next round has to wait until the present one is committed or aborted.
  if (present_ || rows.empty() || rows.size() > env_->lane_count() || budgets.size() != rows.size()) {
    throw std::invalid_argument("decode membership is invalid");
  }
  std::array<std::uint32_t, kMaxRequestLanes> lanes{};
  // Every row is checked before the round starts, so a refusal here leaves the lanes as they were.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!storage.is_live_sequence(rows[i])) throw std::logic_error("decode sequence capability is invalid");
    const std::uint32_t lane = rows[i].lane;
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated |= lanes[j] == lane;
    if (repeated || storage.lane(lane).state != LaneState::decode_ready) {
      throw std::logic_error("decode membership is duplicate or not active");
    }
    lanes[i] = lane;
  }
  const std::span<const std::uint32_t> members(lanes.data(), rows.size());
  // Opening the batch belongs to the guarded part: once the round has run, its lanes would
  // otherwise stay pending with no token to resolve them.
  try {
    const DecodeRoundOutput round = run(members, budgets, sink);
    if (sink != nullptr) add_phase_times(*sink, PhaseTimes{round.submit_ns, round.wait_ns, round.post_ns});
    return open(members, round);
  } catch (...) {
    const std::uint64_t start = PhaseTimer::steady_now();
    storage.abandon_lanes(members);
    present_ = false;
    // After a failure the time spent abandoning the lanes still reaches the sink, as post time.
    if (sink != nullptr) sink->post_ns += PhaseTimer::steady_now() - start;
    throw;
  }
}

// Expects lanes that the round has left in the pending state. The slot is filled only after all of
// them were checked, so a throw leaves it closed; the sequence number is used up even then.
PendingBatch PendingBatches::open(std::span<const std::uint32_t> lanes, const DecodeRoundOutput& round) {
  SequenceStorage& storage = *env_->storage;
  if (present_ || lanes.empty() || lanes.size() > env_->lane_count()) {
    throw std::logic_error("Program already owns a pending transaction");
  }
  const std::uint64_t sequence = next_sequence_++;
  PendingBatch batch;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (lanes[i] >= env_->lane_count() || storage.lane(lanes[i]).state != LaneState::pending) {
      throw std::logic_error("pending transaction membership is invalid");
    }
    // The lane's current generation goes into the token, and below into the slot, so a lane that
    // has since moved to another generation can be told apart.
    batch.rows[i] = SequenceCapability{storage.owner(), lanes[i], storage.lane(lanes[i]).generation};
  }
  batch.owner = storage.owner();
  batch.sequence = sequence;
  batch.count = lanes.size();
  batch.round = round;
  present_ = true;
  sequence_ = sequence;
  rows_ = lanes.size();
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lanes_[i] = lanes[i];
    generations_[i] = batch.rows[i].generation;
  }
  return batch;
}

bool PendingBatches::is_live(const PendingBatch& batch) const noexcept {
  // The row count is bounded before the spans below are built over the fixed arrays. An older
  // token fails on the sequence number even if it names the same lanes.
  if (batch.owner == nullptr || batch.owner != env_->storage->owner() || !present_ ||
      batch.sequence != sequence_ || batch.count != rows_ || rows_ > kMaxRequestLanes) {
    return false;
  }
  return env_->storage->are_live_pending_rows(std::span(batch.rows.data(), rows_),
                                              std::span(lanes_.data(), rows_),
                                              std::span(generations_.data(), rows_));
}

PendingCommitResult PendingBatches::commit(PendingBatch&& batch, std::span<const PendingDecision> decisions,
                                           bool report_statistics, PhaseTimes* sink) {
  PhaseTimer timer(Phase::Post, sink);
  SequenceStorage& storage = *env_->storage;
  // Liveness is read before the move, which clears the owner and count it depends on. The token is
  // used up even when the commit is refused.
  const bool live = is_live(batch);
  const PendingBatch rows = std::move(batch);
  if (!live) {
    // A token that is not the pending batch names lanes that may belong to
    // other requests by now: refuse it without touching them.
    throw std::logic_error("pending transaction capability or decision shape is invalid");
  }
  // Taken before the guarded part, so that the handler can abandon every lane of the batch
  // wherever the failure arose.
  std::array<std::uint32_t, kMaxRequestLanes> lanes{};
  const std::size_t owned = rows_;
  for (std::size_t i = 0; i < owned; ++i) lanes[i] = lanes_[i];
  try {
    const std::size_t n = rows.count;
    if (n == 0 || n > env_->lane_count() || decisions.size() != n) {
      throw std::logic_error("pending transaction capability or decision shape is invalid");
    }
    PendingCommitResult result;
    result.count = n;
    std::array<PendingKind, kMaxRequestLanes> kinds{};
    std::array<std::uint32_t, kMaxRequestLanes> accepted{};
    std::array<std::uint8_t, kMaxRequestLanes> finish{};
    std::array<std::uint8_t, kMaxRequestLanes> cancel{};
    std::array<std::optional<std::uint32_t>, kMaxRequestLanes> splits{};
    bool any_cancelled = false;
    // All decisions are checked before the resolution changes any lane. The kinds are noted here
    // because the loop after the resolution still needs them, and a cancelled row's statistics are
    // saved before its lane is resolved.
    for (std::size_t i = 0; i < n; ++i) {
      const PendingDecision& d = decisions[i];
      const RequestLane& lane = storage.lane(lanes_[i]);
      check_pending_decision(d, lane.pending.pending_count, transaction_open());
      kinds[i] = lane.pending.kind;
      accepted[i] = d.accepted_tokens;
      finish[i] = d.finish ? 1 : 0;
      cancel[i] = d.cancel ? 1 : 0;
      if (d.has_execution_split) splits[i] = d.execution_split;
      if (d.cancel) {
        result.rows[i].statistics = lane.statistics;
        any_cancelled = true;
      }
    }
    const std::span<const std::uint32_t> members(lanes_.data(), n);
    // The resolution returns its own phase times, so this timer is paused while it runs.
    timer.switch_to(Phase::None);
    timer.add(resolve_pending_batch(*env_, members, std::span(accepted.data(), n),
                                    std::span(finish.data(), n), std::span(cancel.data(), n),
                                    std::span(splits.data(), n), nullptr));
    timer.enter_post();
    present_ = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t l = members[i];
      // Outcome 2 is cancelled, 1 finished, 0 going on. A cancelled lane gets a new generation, so
      // capabilities issued for the old one no longer match.
      if (cancel[i] != 0) {
        storage.advance_lane_generation(l);
        result.rows[i].outcome = 2;
        continue;
      }
      RequestLane& lane = storage.lane(l);
      result.rows[i].outcome = finish[i] != 0 ? 1 : 0;
      if (report_statistics) result.rows[i].statistics = lane.statistics;
      if (kinds[i] != PendingKind::Prefill) continue;
      // A finished request drops its staged prompt and makes no capture offer.
      if (finish[i] != 0) {
        lane.staged.reset();
      } else if (lane.staged) {
        const CaptureOpportunity* at = lane.staged->current_capture();
        // An offer is made only at the end of the prompt: for 512 prompt tokens, both the cursor
        // and the capture's frontier must be 512. An offer still pending must not be overwritten,
        // since its number identifies it.
        if (lane.staged->cursor != lane.staged->prompt_tokens || at == nullptr ||
            at->frontier != lane.staged->prompt_tokens || lane.staged->pending_offer != 0) {
          throw std::logic_error("prompt-frontier capture carrier is inconsistent");
        }
        lane.staged->pending_offer = next_capture_offer();
        result.offers[i] = CaptureOffer{storage.owner(), l, lane.generation, lane.staged->pending_offer};
      }
    }
    // The epoch advances once per commit, however many rows were cancelled.
    if (any_cancelled) *epoch_ = next_program_epoch(*epoch_);
    result.times = timer.stop();
    return result;
  } catch (...) {
    timer.enter_post();
    // The failure may have come after some rows were resolved, so the whole batch is abandoned
    // rather than left half decided.
    storage.abandon_lanes(std::span<const std::uint32_t>(lanes.data(), owned));
    present_ = false;
    throw;
  }
}

// The row count is reported even for a token that is not live, but then no lane is touched.
PendingAbortResult PendingBatches::abort(PendingBatch&& batch) {
  PendingAbortResult result;
  result.rows = std::min<std::uint64_t>(batch.count, kMaxRequestLanes);
  const bool live = is_live(batch);
  [[maybe_unused]] const PendingBatch consumed = std::move(batch);
  if (!live) return result;
  std::array<std::uint32_t, kMaxRequestLanes> lanes{};
  for (std::size_t i = 0; i < rows_; ++i) lanes[i] = lanes_[i];
  env_->storage->abandon_lanes(std::span<const std::uint32_t>(lanes.data(), rows_));
  present_ = false;
  // The lanes are abandoned either way. The epoch advances and refused is cleared only when no
  // context transaction is open.
  if (!transaction_open()) {
    if (result.rows > 0) *epoch_ = next_program_epoch(*epoch_);
    result.refused = false;
  }
  return result;
}

}  // namespace drelix::models::qwen3_5
