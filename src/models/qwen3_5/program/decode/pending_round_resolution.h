// Resolution of a single-token pending round (the first token sampled at the
// end of a prompt, or one ordinary decode round): the token becomes part of
// the verified sequence, the rebuild accounting and the StateImage fork are
// settled, the KV bundle is trimmed to the sequence's frontiers and the lane
// returns to decode-ready or terminal. Scheduler thread.
#pragma once

#include <cstdint>
#include <optional>

#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

// Requires the lane in state 3 with a single-token record (kind 1 or 2) and a
// commit count of 1; std::logic_error with the reason otherwise
// ("pending resolution requires a pending generated round", "non-speculative
// pending round must commit its single token", "resolved round did not
// establish a valid frontier"). The sink receives the phase totals only when
// the call throws.
PhaseTimes resolve_pending_round(RoundEnvironment& env, PrivateContinuation& c, RequestLane& lane,
                                 std::uint32_t commit_count, bool terminal,
                                 std::optional<std::uint32_t> split, PhaseTimes* sink);

// The sequence is consistent at its verified frontier: the ledger holds
// frontier + 1 tokens and the identity and shortlist describe exactly them.
bool sequence_is_consistent(const PrivateContinuation& c);

}  // namespace drelix::models::qwen3_5
