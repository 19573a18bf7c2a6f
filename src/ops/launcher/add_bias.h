#pragma once
// ops::add_bias: x[i, r] = x[i, r] + bias[i] for every row r of a BF16
// tensor (D = extent 0), in single precision rounded to BF16 once, in place.
// Called on the scheduler thread; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void add_bias(const drelix::Tensor& bias, const drelix::Tensor& x, cudaStream_t stream);

}  // namespace ops
