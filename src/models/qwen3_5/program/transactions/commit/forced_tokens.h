// Forced tokens: the same number of given tokens appended to each of a set of
// decode-ready sequences and committed at once (for example the suffix that
// closes a thinking section). They run through the text model as prefill
// passes, extend each ledger and identity, and count for the rows'
// repetition penalties; no pending batch is opened. Scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/prefill/staged_prefill_step.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

// `tokens` holds rows x tokens_per_row ids, row-major; `splits` one optional
// execution split per row, relative to the row's forced tokens.
// std::invalid_argument "forced-token membership is invalid"; std::logic_error
// "forced-token sequence capability is invalid", "forced-token membership is
// duplicate or not active", "forced-token sequence frontier is invalid",
// "forced-token execution split is outside its row"; std::runtime_error for
// a token outside the public domain; std::overflow_error "forced-token batch
// exceeds int32". Validation changes nothing; a failure while the rows run
// abandons every row's lane.
PhaseTimes force_tokens(RoundEnvironment& env, bool pending_batch, std::span<const SequenceCapability> rows,
                        std::span<const TokenId> tokens, std::uint32_t tokens_per_row,
                        std::span<const std::optional<std::uint32_t>> splits, const PrefillPass& pass,
                        PhaseTimes* sink);

}  // namespace drelix::models::qwen3_5
