// Cuda backend of ops::sigmoid_mul: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/sigmoid_gate_mul.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/sigmoid_gate_mul_plan.h"

namespace ops::detail {

void run_sigmoid_mul(const SigmoidMulPlan& plan, const drelix::Tensor& gate, const drelix::Tensor& x,
                     cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  const auto* g = reinterpret_cast<const __nv_bfloat16*>(gate.data);
  auto* xs = reinterpret_cast<__nv_bfloat16*>(x.data);
  switch (plan.route) {
    case SigmoidMulRoute::Bf16x8:
      ::ops::cuda::launch_kernel(kernel::sigmoid_gate_mul_bf16x8_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const kernel::Bf16PairPack*>(g),
                                 reinterpret_cast<kernel::Bf16PairPack*>(xs), plan.elements / 8);
      break;
    case SigmoidMulRoute::Bf16x2:
      ::ops::cuda::launch_kernel(kernel::sigmoid_gate_mul_bf16x2_kernel, grid, block, 0, stream, g, xs,
                                 plan.elements);
      break;
    case SigmoidMulRoute::Scalar:
      ::ops::cuda::launch_kernel(kernel::sigmoid_gate_mul_scalar_kernel, grid, block, 0, stream, g, xs,
                                 plan.elements);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
