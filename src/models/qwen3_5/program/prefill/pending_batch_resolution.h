// Resolution of a decided pending batch: each row keeps the tokens the
// engine accepted (committing them into its sequence) or, when cancelled,
// releases its lane's resources. Rows end decode-ready or terminal.
// Called by the pending-batch commit; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

// Parallel per-row spans of equal length n, 1 <= n <= lanes:
// std::invalid_argument "pending batch resolution has inconsistent
// membership" otherwise. A one-row batch whose lane holds a prefill token
// resolves as a prefill row; otherwise every row must be a round of the
// Program's backend: ordinary ("ordinary pending batch no longer matches
// Program state") or speculative (speculative_resolution.h). The sink
// receives the phase totals only when the call throws.
PhaseTimes resolve_pending_batch(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                                 std::span<const std::uint32_t> accepted,
                                 std::span<const std::uint8_t> finish, std::span<const std::uint8_t> cancel,
                                 std::span<const std::optional<std::uint32_t>> splits, PhaseTimes* sink);

// Releases a cancelled lane's continuation resources; std::logic_error with
// `message` when they are not strictly releasable.
void release_cancelled_lane(RoundEnvironment& env, std::uint32_t lane, const char* message);

}  // namespace drelix::models::qwen3_5
