#pragma once
// The backend seam of the dynamic grouped convolution. The host backend
// enqueues the reference kernels on the stream; the cuda backend refuses with
// std::logic_error before anything is carved or enqueued while the kernel
// units are not built.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_plan.h"

namespace ops::detail {

// Throws std::logic_error when the backend has no units for the path.
void require_dgc_prepare_units(bool nvfp4);
void require_dgc_add_units(bool nvfp4);

// Prepare after the RMS norm wrote the normalised states into `prepared`.
// BF16: the K-split partial sums into `partial` (FP32 S x T x H / 4), then
// the reduce; NVFP4: the finish from the BF16 projection [H / 4, T].
struct DgcPrepareCall {
  drelix::Tensor base_kernel, prepared, finish_delta;
  std::int32_t w = 0, b = 0;
  std::int32_t channels = kDgcChannels;  // H; H / 16 groups, H / 4 delta rows
};
void run_dgc_prepare_bf16(const DgcPrepareCall& call, const drelix::Weight& kernel_projection,
                          const DgcPartialTile& tile, const drelix::Tensor& partial, cudaStream_t stream);
void run_dgc_prepare_nvfp4_finish(const DgcPrepareCall& call, const drelix::Tensor& projection,
                                  cudaStream_t stream);

// The add's Q8 output projection of x [C, T] into y [H, T].
void run_dgc_q8_projection(const drelix::Tensor& x, const drelix::Weight& weight, const DgcQ8Band& band,
                           const drelix::Tensor& y, cudaStream_t stream);
// residual += the second convolution of y.
void run_dgc_add_finish(const drelix::Tensor& y, const drelix::Tensor& base_kernel,
                        const drelix::Tensor& finish_delta, const drelix::Tensor& residual, std::int32_t w,
                        cudaStream_t stream);

}  // namespace ops::detail
