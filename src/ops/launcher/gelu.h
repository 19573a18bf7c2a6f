#pragma once
// ops::gelu: x = GELU(x) in place over a BF16 tensor, in single precision
// rounded to BF16 once; approximate == 1 selects the tanh form, any other
// value the erf form. Called on the scheduler thread by the vision encoder
// run; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void gelu(const drelix::Tensor& x, int approximate, cudaStream_t stream);

}  // namespace ops
