// Cuda backend of ops::gelu: launches the planned kernel instantiation.
#include "core/cuda_check.h"
#include "ops/kernel/gelu.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/gelu_plan.h"

namespace ops::detail {

namespace {

template <bool Tanh>
void launch_gelu(const GeluPlan& plan, __nv_bfloat16* x, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  switch (plan.route) {
    case GeluRoute::Bf16x8:
      ::ops::cuda::launch_kernel(kernel::gelu_bf16x8_kernel<Tanh, 256>, grid, block, 0, stream,
                                 reinterpret_cast<kernel::Bf16PairPack*>(x), plan.elements / 8);
      break;
    case GeluRoute::Bf16x2:
      ::ops::cuda::launch_kernel(kernel::gelu_bf16x2_kernel<Tanh, 256>, grid, block, 0, stream, x,
                                 plan.elements);
      break;
    case GeluRoute::Scalar:
      ::ops::cuda::launch_kernel(kernel::gelu_kernel<Tanh>, grid, block, 0, stream, x, plan.elements);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace

void run_gelu(const GeluPlan& plan, const drelix::Tensor& x, cudaStream_t stream) {
  auto* xs = reinterpret_cast<__nv_bfloat16*>(x.data);
  if (plan.tanh_form) {
    launch_gelu<true>(plan, xs, stream);
  } else {
    launch_gelu<false>(plan, xs, stream);
  }
}

}  // namespace ops::detail
