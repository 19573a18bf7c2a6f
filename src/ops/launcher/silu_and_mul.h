#pragma once
// ops::silu_mul: out = SiLU(gate) * up over BF16 tensors of the same shape
// (the SwiGLU product of the feed-forward layers), computed in single
// precision and rounded to BF16 once. gate and up may be strided views (for
// example the two halves of a fused projection output); out is contiguous.
// Called on the scheduler thread; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; 0 elements enqueue nothing.
void silu_mul(const drelix::Tensor& gate, const drelix::Tensor& up, const drelix::Tensor& out,
              cudaStream_t stream);

}  // namespace ops
