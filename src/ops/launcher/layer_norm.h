#pragma once
// ops::layer_norm: out = (x - mean) / sqrt(var + eps) * weight + bias per
// BF16 row (D = extent 0; population variance by Welford's method), in single
// precision rounded to BF16 once. Called on the scheduler thread by the
// vision encoder run; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void layer_norm(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor& bias, float eps,
                const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops
