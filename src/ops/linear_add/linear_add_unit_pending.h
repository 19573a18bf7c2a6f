#pragma once
// The launches every linear_add route returns while the kernel unit of its
// shape and band is not built. Provided by the device backend: the host
// backend adds the reference product into the residual (FP32 sum plus the old
// residual, one BF16 rounding), enqueued on the stream; the cuda backend
// refuses with std::logic_error before anything is enqueued.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"

namespace ops::detail {

void launch_linear_add_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& residual_out, cudaStream_t stream);

// FP8 A8: quantises x into the planes, then the A8 product added in.
void launch_fp8_linear_add_a8_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                           const drelix::Tensor& residual_out, const Fp8A8Workspace& planes,
                                           cudaStream_t stream);

}  // namespace ops::detail
