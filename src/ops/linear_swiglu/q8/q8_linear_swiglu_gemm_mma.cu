// Cuda backend of the Q8 linear_swiglu tiled MMA and DFlash2 small-T
// instances, the decode kernel, and the launch of any instance by index.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_decode.cuh"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_launch.cuh"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"

namespace ops::detail {

void launch_q8_linear_swiglu_exact(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& out, cudaStream_t stream);

void launch_q8_linear_swiglu_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& out, cudaStream_t stream) {
  if (index < kQ8SwiGluExactFirst || index >= kQ8SwiGluInstanceCount)
    throw std::logic_error("Q8 LinearSwiGLU: unknown instance");
  if (index < kQ8SwiGluMmaFirst) return launch_q8_linear_swiglu_exact(index, x, weight, out, stream);
  q8_linear_swiglu_launch_in<kQ8SwiGluMmaFirst, kQ8SwiGluInstanceCount - kQ8SwiGluMmaFirst>(index, x, weight,
                                                                                            out, stream);
}

void launch_q8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& out, cudaStream_t stream) {
  constexpr int kFeatures = 16;
  KernelLaunch launch;
  launch.kernel = "q8_linear_swiglu_decode_pair_kernel";
  launch.grid = {6144 / kFeatures, 1, 1};
  launch.block = {32 * kFeatures, 1, 1};
  ::ops::cuda::launch_kernel(
      q8_linear_swiglu_decode_pair_kernel<kFeatures>, launch, stream,
      reinterpret_cast<const std::uint16_t*>(x.data), reinterpret_cast<const unsigned char*>(weight.qdata),
      reinterpret_cast<const unsigned char*>(weight.scales), reinterpret_cast<std::uint16_t*>(out.data));
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
