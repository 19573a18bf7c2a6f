// Cuda backend of ops::residual_add: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/residual_add.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/residual_add_plan.h"

namespace ops::detail {

void run_residual_add(const ResidualAddPlan& plan, const drelix::Tensor& x, const drelix::Tensor& y,
                      cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  switch (plan.route) {
    case ResidualAddRoute::Bf16x8:
      ::ops::cuda::launch_kernel(kernel::residual_add_bf16x8_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const kernel::Bf16PairPack*>(x.data),
                                 reinterpret_cast<kernel::Bf16PairPack*>(y.data), plan.elements / 8);
      break;
    case ResidualAddRoute::Bf16x2:
      ::ops::cuda::launch_kernel(kernel::residual_add_bf16x2_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const __nv_bfloat16*>(x.data),
                                 reinterpret_cast<__nv_bfloat16*>(y.data), plan.elements);
      break;
    case ResidualAddRoute::Scalar:
      ::ops::cuda::launch_kernel(kernel::residual_add_scalar_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const __nv_bfloat16*>(x.data),
                                 reinterpret_cast<__nv_bfloat16*>(y.data), plan.elements);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
