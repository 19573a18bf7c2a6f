#pragma once
// ops::rmsnorm_rope: the per-head RMS normalisation of queries and keys fused
// with their rotary embedding, for the DFlash draft geometry (head dim 128,
// 32 query and 8 key heads, rotary dim 128, theta 10000000) over W x B
// tokens (W columns of B lanes). Called on the scheduler thread by the DFlash
// heads; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// positions I32 [W, B]; norm weights BF16 [128]; q BF16 [128, 32, W, B];
// k BF16 [128, 8, W, B]; W in 2..16, B in 1..8. q and k are normalised and
// rotated in place. Throws std::invalid_argument before anything is enqueued.
void rmsnorm_rope(const drelix::Tensor& positions, const drelix::Tensor& q_norm_weight,
                  const drelix::Tensor& k_norm_weight, const drelix::Tensor& q, const drelix::Tensor& k,
                  cudaStream_t stream);

}  // namespace ops
