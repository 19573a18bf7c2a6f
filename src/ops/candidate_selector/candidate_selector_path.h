#pragma once
// candidate_selector_path: walks the draft positions of every lane through
// their 16 linear_topk candidates into one draft path. At each position the
// candidates are scored by their logit plus a pairwise term between the
// previous token (the lane's anchor first) and the candidate, through two
// token codebooks and the position's projected hidden state; one candidate is
// chosen greedily or by a position-keyed draw, and its 16-way proposal
// distribution is recorded. Called by the DFlash2 proposal of the model
// execution on the scheduler thread; no state, no locks.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// K draft positions (1..15) of B lanes (1..8):
//   candidate_ids I32 [16, K, B], unary_scores FP32 [16, K, B],
//   projected_hidden BF16 [256, K, B], anchors I32 [B],
//   codebooks 248320 x 256 (BF16 Direct or NVFP4 BlockScale, both the same),
//   base_positions I32 [B], configs: device address of B SamplingConfig
//   records (temperature and seed read), drafts I32 [K, B] and proposal_q
//   FP32 [16, K, B] written.
// Candidate ids and anchors must index codebook rows. Throws
// std::invalid_argument ("candidate_selector_path: ...") or
// std::overflow_error before anything is enqueued.
void candidate_selector_path(const drelix::Tensor& candidate_ids, const drelix::Tensor& unary_scores,
                             const drelix::Tensor& projected_hidden, const drelix::Tensor& anchors,
                             const drelix::Weight& predecessor_codebook,
                             const drelix::Weight& successor_codebook, const drelix::Tensor& base_positions,
                             std::uint64_t configs, const drelix::Tensor& drafts,
                             const drelix::Tensor& proposal_q, drelix::DeviceArena& workspace,
                             cudaStream_t stream);

// The largest lattice workspace of any K in [k_lo, k_hi] and B in [b_lo, b_hi]
// (a multiple of 256; 0 when k_hi <= 4).
std::uint64_t candidate_selector_workspace(std::int32_t k_lo, std::int32_t k_hi, std::int32_t b_lo,
                                           std::int32_t b_hi);

}  // namespace ops
