// The last step of admitting a request: the transaction's reservations become
// the lane's sequence (its StateImage, its KV address spaces, the prompt's
// ledger and identity), the request's sampling row is installed, and the
// lane is marked prefilling. Called by the admission publication; scheduler
// thread; device work (activation, uploads) on the compute stream.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/prefill/staged_prefill.h"
#include "models/qwen3_5/program/transactions/materialization_transaction.h"

namespace drelix::models::qwen3_5 {

// Installs `config` as the lane's sampling row: the host copy, a reset of
// its speculative statistics and, with a device row, its upload; penalties
// that need token counts get the lane's zeroed count column.
void upload_request_sampling(RoundEnvironment& env, std::uint32_t lane, const ops::SamplingConfig& config);

// The Backend KV tokens a staged prompt needs mapped: with MTP the prompt
// plus the initial drafts' proposal steps (the prompt less one, plus the
// extent; the prompt alone without drafts), at most max_context; the prompt
// for DFlash with a Backend (Full KV) cache; 0 otherwise.
std::uint32_t backend_materialization_target(const RoundEnvironment& env, const StagedPrefill& staged);

// Root materialization of the transaction's request into `lane`, whose
// continuation `c` is bound to it. std::out_of_range "request lane is out of
// range"; std::invalid_argument "materialization staging is incomplete";
// std::logic_error "staged prefill requires a free request lane", "root
// materialization reservations are incomplete", and refusals of reuse
// materializations. A failure after the lane was taken synchronises the
// stream and unbinds the lane before it propagates.
void materialize_request(RoundEnvironment& env, std::uint32_t lane, PrivateContinuation& c,
                         MaterializationTransaction& tx);

}  // namespace drelix::models::qwen3_5
