// Cuda backend of ops::layer_norm: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/layer_norm.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/layer_norm_plan.h"

namespace ops::detail {

void run_layer_norm(const LayerNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                    const drelix::Tensor& bias, const drelix::Tensor& out, cudaStream_t stream) {
  const kernel::LayerNormArgs args{reinterpret_cast<const __nv_bfloat16*>(x.data),
                                   reinterpret_cast<const __nv_bfloat16*>(weight.data),
                                   reinterpret_cast<const __nv_bfloat16*>(bias.data),
                                   reinterpret_cast<__nv_bfloat16*>(out.data),
                                   plan.d,
                                   plan.rows,
                                   plan.eps};
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  switch (plan.route) {
    case LayerNormRoute::D1152Warp:
      ::ops::cuda::launch_kernel(kernel::layer_norm_d1152_warp_kernel<128>, grid, block, 0, stream, args);
      break;
    case LayerNormRoute::Block:
      ::ops::cuda::launch_kernel(kernel::layer_norm_kernel<256>, grid, block, 0, stream, args);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
