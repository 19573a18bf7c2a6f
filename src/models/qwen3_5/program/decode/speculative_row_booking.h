// What an MTP or DFlash round books for each verified row once its egress
// record passed the checks, and the round output both kinds hand back.
// Scheduler thread only.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/decode/pending_round.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

// Counts the row's round in the lane's speculative statistics (a round with
// `extent` drafts of which `accepted` held, or a round without drafts when
// `extent` is 0), leaves the lane pending with the `produced` tokens over the
// sequence's verified frontier and adds `decode_seconds` to its decode time.
void book_speculative_row(RequestLane& lane, const PrivateContinuation& c, std::uint32_t extent,
                          std::uint32_t accepted, std::uint32_t produced, double decode_seconds);

// The output of a speculative round of `rows` rows with K = `k`: the egress
// token table (K + 1 slots a row), the per-row produced counts and the
// round's phase times.
DecodeRoundOutput speculative_round_output(const std::int32_t* tokens, const std::int32_t* produced,
                                           std::uint64_t rows, std::uint32_t k, const PhaseTimes& times);

}  // namespace drelix::models::qwen3_5
