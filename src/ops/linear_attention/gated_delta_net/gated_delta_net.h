#pragma once
// Gated delta net (GDN): the linear-attention recurrence of the model's GDN
// layers over a per-head 128 x 128 FP32 state. For every value head h (query/
// key head h / (Hv / Hqk)) and token t in order:
//   k^, q^ = L2-normalised k, q (when normalize_qk); a = exp(g); b = beta;
//   u_v = b (v_v - a sum_k S[v][k] k^[k]);  S[v][k] = a S[v][k] + u_v k^[k];
//   out_v = BF16(scale sum_k S[v][k] q^[k]).
// Called on the scheduler thread by the GDN layer of the model execution;
// enqueues on the given stream and returns; no locks.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/device.h"
#include "core/tensor.h"

namespace ops {

// One sequence, T tokens: q, k BF16 [128, Hqk, T]; v, out BF16 [128, Hv, T];
// g, beta FP32 [Hv, T]; ssm_state_in, ssm_state FP32 [128, 128, Hv] (may be
// the same tensor). T < 16 steps token by token; T >= 16 works in chunks of
// 16 tokens with scratch carved from `workspace` (see
// gated_delta_net_workspace). Throws std::invalid_argument before anything is
// enqueued.
void gated_delta_net(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                     const drelix::Tensor& g, const drelix::Tensor& beta, float scale, bool normalize_qk,
                     drelix::DeviceArena& workspace, const drelix::Tensor& ssm_state_in,
                     const drelix::Tensor& ssm_state, const drelix::Tensor& out,
                     drelix::ExecutionDevice device);

// One token for each of B (1..8) sequences: q, k [128, Hqk, 1, B]; v, out
// [128, Hv, 1, B]; g, beta [Hv, 1, B]; ssm_states FP32 [128, 128, Hv, S] (one
// layer's pooled state). Row b reads slot source_state_slots[b] and writes
// slot destination_state_slots[b]; destinations must be distinct (a row's
// source may equal its destination).
void gated_delta_net_batch_update(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                                  const drelix::Tensor& g, const drelix::Tensor& beta, float scale,
                                  bool normalize_qk, const drelix::Tensor& ssm_states,
                                  const drelix::Tensor& source_state_slots,
                                  const drelix::Tensor& destination_state_slots, const drelix::Tensor& out,
                                  cudaStream_t stream);

// Scratch bytes gated_delta_net needs for any T in [t_lo, t_hi]: 0 when
// t_hi < 16, else the chunk workspace of t_hi. std::invalid_argument
// "gated_delta_net workspace: invalid profile or interval" unless
// 1 <= Hqk <= Hv, Hv % Hqk == 0 and 1 <= t_lo <= t_hi.
std::uint64_t gated_delta_net_workspace(std::int32_t qk_heads, std::int32_t value_heads, std::int32_t t_lo,
                                        std::int32_t t_hi);

}  // namespace ops
