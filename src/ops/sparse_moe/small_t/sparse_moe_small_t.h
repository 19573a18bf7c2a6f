#pragma once
// The small-T gate/up and down launches of the sparse MoE, shared by the
// small-T route and the prefill route's fallback. `control` is null for the
// small-T route; the prefill route passes its control word and the guarded
// kernels then do nothing unless control[0] < 0. CUDA backend only.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace ops::detail {

// Gate/up activations of T tokens into act (token t's path p at (9t + p) x 512).
// schedule 0, 1, 2: 1, 3 or 9 paths per block; std::logic_error otherwise.
void launch_small_t_d3(const drelix::Tensor& x, const ops::SparseMoeWeights& weights,
                       const std::int32_t* ids, float* act, std::int32_t tokens, std::uint8_t schedule,
                       cudaStream_t stream, const std::int32_t* control);

// Down projections and the output rule into destination. schedule 0, 1, 2:
// 1, 2 or 4 rows per block; std::logic_error otherwise.
void launch_small_t_d4(const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                       const std::int32_t* ids, const float* alpha, const float* shared_scale,
                       const float* act, std::int32_t tokens, std::uint8_t schedule,
                       const std::int32_t* control, cudaStream_t stream);

}  // namespace ops::detail
