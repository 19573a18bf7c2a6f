#pragma once
// RMS normalisation of BF16 rows (D = extent 0): out = (r x) * epilogue with
// r = 1 / sqrt(eps + sum(x^2) / D), in single precision rounded to BF16 once.
// ops::rmsnorm multiplies by (1 + weight) when unit_offset_weight, else by
// weight; ops::rmsnorm_gated multiplies by weight and SiLU(z). Called on the
// scheduler thread by the layer runners; enqueue on `stream` and return.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throw std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void rmsnorm(const drelix::Tensor& x, const drelix::Tensor& weight, float eps, bool unit_offset_weight,
             const drelix::Tensor& out, cudaStream_t stream);
void rmsnorm_gated(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor& z, float eps,
                   const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops
