#pragma once
// The launch that every route returns while the kernel unit of its shape and
// band is not built. Provided by the device backend: the host backend computes
// the product with the reference linear algebra in the format's GEMV/SIMT
// arithmetic, enqueued on the stream; the cuda backend refuses with
// std::logic_error naming the format and shape, before anything is enqueued.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"

namespace ops::detail {

void launch_linear_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& out, cudaStream_t stream);

// NVFP4 A4: quantises x into the workspace (row-major scales), then the A4
// product. A null workspace is refused (std::invalid_argument) before
// anything is enqueued.
void launch_nvfp4_a4_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const drelix::Tensor& out, const Nvfp4A4Workspace* workspace,
                                  cudaStream_t stream);

}  // namespace ops::detail
