// Cuda backend of ops::add_bias: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/add_bias.cuh"
#include "ops/launcher/add_bias_plan.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

void run_add_bias(const AddBiasPlan& plan, const drelix::Tensor& bias, const drelix::Tensor& x,
                  cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  const auto* b = reinterpret_cast<const __nv_bfloat16*>(bias.data);
  auto* xs = reinterpret_cast<__nv_bfloat16*>(x.data);
  const auto* b8 = reinterpret_cast<const kernel::Bf16PairPack*>(bias.data);
  auto* x8 = reinterpret_cast<kernel::Bf16PairPack*>(x.data);
  switch (plan.route) {
    case AddBiasRoute::Bf16x8OneRow:
      ::ops::cuda::launch_kernel(kernel::add_bias_bf16x8_kernel<256, 1>, grid, block, 0, stream, b8, x8,
                                 plan.d, plan.rows);
      break;
    case AddBiasRoute::Bf16x8FourRows:
      ::ops::cuda::launch_kernel(kernel::add_bias_bf16x8_kernel<256, 4>, grid, block, 0, stream, b8, x8,
                                 plan.d, plan.rows);
      break;
    case AddBiasRoute::Bf16x2:
      ::ops::cuda::launch_kernel(kernel::add_bias_bf16x2_kernel<256>, grid, block, 0, stream, b, xs, plan.d,
                                 plan.rows);
      break;
    case AddBiasRoute::Scalar:
      ::ops::cuda::launch_kernel(kernel::add_bias_kernel, grid, block, 0, stream, b, xs, plan.d,
                                 plan.elements);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
