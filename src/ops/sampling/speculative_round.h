#pragma once
// The device operations of a speculative decode round, in the order a round
// uses them: proposal ids into target ids, the K + 1 verify ids and
// positions, the acceptance of greedy or sparse-sampled proposals against the
// target logits (reusing the sampler's record, order, support rule, draws and
// workspace), and the hidden state of the last kept position. Shapes: K
// proposals per lane, B lanes, token domain V, P physical logit rows; all
// tensors contiguous, non-null, I32 unless stated. Called on the scheduler
// thread by the model execution; entries enqueue on `stream` and return.

#include <cstddef>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "ops/sampling/sample.h"

namespace ops {

// Every token t of proposal_tokens with 0 <= t < n becomes id_map[t]; other
// values stay. id_map: device array of n ids.
void proposal_remap_token_ids(const drelix::Tensor& proposal_tokens, const std::int32_t* id_map, int n,
                              cudaStream_t stream);

// For lane b and column i in 0..K, valid = clamp(current_extents[b], 0, K):
// verify_ids[i, b] = anchors[b] when i == 0 or i > valid, else drafts[i-1, b];
// positions[i, b] = base_positions[b] + min(i, valid).
void speculative_prepare_verify_inputs(const drelix::Tensor& anchors, const drelix::Tensor& drafts,
                                       const drelix::Tensor& base_positions,
                                       const drelix::Tensor& current_extents,
                                       const drelix::Tensor& verify_ids, const drelix::Tensor& positions,
                                       cudaStream_t stream);

// Decides per lane how many proposals (drafts [K, B]) to keep against the
// target's choices (target_tokens [K+1, B]) or logits (BF16 [P, K+1, B]),
// and the token that follows them. Writes licensed_tokens [K+1, B] (kept
// proposals, then the final token, zeros beyond), licensed_counts [B] (kept +
// 1) and accepted [B] (kept); advances lengths [B] by kept + 1, sets anchors
// [B] to the final token and counts the emitted tokens in lanes with counts.
void speculative_accept_greedy_drafts(const drelix::Tensor& target_tokens, const drelix::Tensor& logits,
                                      const drelix::Tensor& drafts, const drelix::Tensor& current_extents,
                                      const drelix::Tensor& lengths, const drelix::Tensor& anchors,
                                      const drelix::Tensor& licensed_tokens,
                                      const drelix::Tensor& licensed_counts, const drelix::Tensor& accepted,
                                      int token_domain, const SamplingConfig* configs,
                                      drelix::DeviceArena& workspace, cudaStream_t stream);

// Bytes `speculative_accept_greedy_drafts` needs for K in [k_lo, k_hi] and B
// in [b_lo, b_hi].
std::size_t speculative_accept_workspace(int token_domain, int k_lo, int k_hi, int b_lo, int b_hi);

// As the greedy acceptance, for proposals sampled from a sparse distribution
// of 16 candidates per position (candidate_ids I32 and proposal_q FP32
// [16, K, B]): a proposal is kept with probability min(1, p / q). Specialised
// for V = 248077, P = 248320, K <= 15, B <= 8; where the backend admits
// every structurally valid shape, a smaller domain V runs on logits whose
// rows P >= V (test vocabularies). `greedy`: no lane samples or
// applies penalties. Does not touch the token counts.
void speculative_accept_sparse_drafts(
    const drelix::Tensor& target_tokens, const drelix::Tensor& logits, const drelix::Tensor& drafts,
    const drelix::Tensor& candidate_ids, const drelix::Tensor& proposal_q,
    const drelix::Tensor& current_extents, const drelix::Tensor& round_lengths,
    const drelix::Tensor& round_anchors, const drelix::Tensor& licensed_tokens,
    const drelix::Tensor& licensed_counts, const drelix::Tensor& accepted_drafts, int token_domain,
    const SamplingConfig* configs, bool greedy, drelix::DeviceArena& workspace, cudaStream_t stream);

std::size_t sparse_speculative_accept_workspace(int token_domain, bool greedy, int k_lo, int k_hi, int b_lo,
                                                int b_hi);

// out[:, b] = hidden[:, s, b] for s = selectors[b] in [0, W); other columns
// of out stay. hidden BF16 [D, W, B], out BF16 [D, B].
void speculative_select_accepted_hidden(const drelix::Tensor& hidden, const drelix::Tensor& selectors,
                                        const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops
