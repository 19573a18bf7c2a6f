#pragma once
// Column scatters. ops::scatter places computed columns (for example the
// vision encoder's outputs) at given columns of a larger tensor;
// ops::scatter_bf16_batch writes the first counts[b] columns of lane b into
// plane slots[b] of a strided destination. Indices and slots must be valid
// and distinct (the callers' contract; not tested on the device). Called on
// the scheduler thread; enqueue on `stream` and return.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// src BF16 [D, V], indices I32 [V], dst BF16 [D, T]: dst[:, indices[v]] =
// src[:, v]. D = 0 or V = 0 enqueue nothing.
void scatter(const drelix::Tensor& src, const drelix::Tensor& indices, const drelix::Tensor& dst,
             cudaStream_t stream);
// src BF16 [D, W, B], slots and counts I32 [B], dst BF16 [D, W, C].
void scatter_bf16_batch(const drelix::Tensor& src, const drelix::Tensor& slots, const drelix::Tensor& counts,
                        const drelix::Tensor& dst, cudaStream_t stream);

}  // namespace ops
