#pragma once
// ops::residual_add: y = y + x over BF16 tensors of the same shape, computed
// in single precision and rounded to BF16 once. Called on the scheduler
// thread by the layer runners; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void residual_add(const drelix::Tensor& x, const drelix::Tensor& y, cudaStream_t stream);

}  // namespace ops
