#pragma once
// ops::sigmoid_mul: x = x * sigmoid(gate) in place over BF16 tensors of the
// same shape (the attention output gate), computed in single precision and
// rounded to BF16 once. Called on the scheduler thread by the layer runners;
// enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void sigmoid_mul(const drelix::Tensor& gate, const drelix::Tensor& x, cudaStream_t stream);

}  // namespace ops
