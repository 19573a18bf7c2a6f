#pragma once
// Rotary position embedding of attention heads, in place. ops::rope rotates
// the query and key heads of T tokens, ops::rope_tensor one tensor. The shape
// of positions selects the mode: [T] text, [T, 2] vision (row and column of
// a patch), [T, 3] multimodal text (MRoPE). Heads are BF16 [D, H, T] with
// packed heads inside a token row of at least D x H elements. Called on the
// scheduler thread by the attention runners; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throw std::invalid_argument / std::overflow_error before anything is
// enqueued; no tokens enqueue nothing.
void rope(const drelix::Tensor& positions, int rotary_dim, float theta, const drelix::Tensor& q,
          const drelix::Tensor& k, cudaStream_t stream);
void rope_tensor(const drelix::Tensor& positions, int rotary_dim, float theta, const drelix::Tensor& tensor,
                 cudaStream_t stream);

}  // namespace ops
