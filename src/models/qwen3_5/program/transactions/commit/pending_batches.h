// The pending transaction of a Program: the rows of the last round (a decode
// round or a prefill step that sampled the first token) whose tokens wait
// for the engine's per-row decisions. At most one exists; no other round
// starts while it does. This owns the decode entry (membership checks, the
// round, the opening), the commit of the engine's decisions and the abort.
// Scheduler thread only, under the engine's execution mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "models/qwen3_5/program/decode/lane_statistics.h"
#include "models/qwen3_5/program/decode/pending_round.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/transactions/commit/pending_decision.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

// The engine's handle on the pending rows. Move-only; a moved-from or
// consumed batch has no owner and no rows.
struct PendingBatch {
  const Program* owner = nullptr;
  std::uint64_t sequence = 0;
  std::array<SequenceCapability, kMaxRequestLanes> rows{};
  std::uint64_t count = 0;
  DecodeRoundOutput round;  // tokens of row k start at k * round.stride

  PendingBatch() = default;
  PendingBatch(PendingBatch&& other) noexcept { *this = std::move(other); }
  PendingBatch& operator=(PendingBatch&& other) noexcept;
  PendingBatch(const PendingBatch&) = delete;
  PendingBatch& operator=(const PendingBatch&) = delete;
};

struct CaptureOffer {
  const Program* owner = nullptr;
  std::uint32_t lane = 0;
  std::uint64_t generation = 0;
  std::uint64_t offer_id = 0;
};

struct PendingRowOutcome {
  std::uint8_t outcome = 0;  // 0 continues, 1 finished, 2 cancelled
  LaneStatistics statistics;
};

struct PendingCommitResult {
  std::array<PendingRowOutcome, kMaxRequestLanes> rows{};
  std::array<std::optional<CaptureOffer>, kMaxRequestLanes> offers{};
  std::uint64_t count = 0;
  PhaseTimes times;
};

struct PendingAbortResult {
  bool refused = true;
  std::uint64_t rows = 0;
};

// Runs one round over decode-ready lanes with their remaining budgets and
// leaves them pending; returns the round's output.
using DecodeRoundRunner = std::function<DecodeRoundOutput(
    std::span<const std::uint32_t> lanes, std::span<const std::uint32_t> budgets, PhaseTimes* sink)>;

class PendingBatches {
 public:
  // `epoch` is the Program's change counter; `hooks` answers whether a
  // context transaction is open.
  PendingBatches(RoundEnvironment& env, ProgramEpoch& epoch, const SequenceStorageHooks& hooks);

  bool has_pending() const noexcept { return present_; }
  std::uint64_t capture_offer_counter() const noexcept { return offer_counter_; }
  // Advances the shared capture-offer counter (never 0) and returns it.
  std::uint64_t next_capture_offer();

  // std::invalid_argument "decode membership is invalid"; std::logic_error
  // "decode sequence capability is invalid", "decode membership is duplicate
  // or not active". A failing round abandons the rows' lanes and rethrows.
  PendingBatch decode(std::span<const SequenceCapability> rows, std::span<const std::uint32_t> budgets,
                      PhaseTimes* sink, const DecodeRoundRunner& run);
  // std::logic_error "Program already owns a pending transaction", "pending
  // transaction membership is invalid".
  PendingBatch open(std::span<const std::uint32_t> lanes, const DecodeRoundOutput& round);
  bool is_live(const PendingBatch& batch) const noexcept;
  // Consumes the batch. Any failure abandons the rows' lanes, clears the
  // pending record and rethrows.
  PendingCommitResult commit(PendingBatch&& batch, std::span<const PendingDecision> decisions,
                             bool report_statistics, PhaseTimes* sink);
  // Consumes the batch; a batch that is not the pending one changes nothing.
  PendingAbortResult abort(PendingBatch&& batch);
  // Forgets the pending record (the Program's abort of everything).
  void clear() noexcept { present_ = false; }

 private:
  bool transaction_open() const noexcept { return hooks_->has_context_transaction(); }

  RoundEnvironment* env_;
  ProgramEpoch* epoch_;
  const SequenceStorageHooks* hooks_;
  bool present_ = false;
  std::uint64_t sequence_ = 0;
  std::uint64_t rows_ = 0;
  std::array<std::uint32_t, kMaxRequestLanes> lanes_{};
  std::array<std::uint64_t, kMaxRequestLanes> generations_{};
  std::uint64_t next_sequence_ = 1;
  std::uint64_t offer_counter_ = 0;
};

}  // namespace drelix::models::qwen3_5
