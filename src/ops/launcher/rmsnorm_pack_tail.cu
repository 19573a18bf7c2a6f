// Cuda backend of ops::rmsnorm_pack_tail: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/rmsnorm_pack_tail.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/rmsnorm_pack_tail_plan.h"

namespace ops::detail {

void run_rmsnorm_pack_tail(const RmsNormPackTailPlan& plan, const drelix::Tensor& input,
                           const drelix::Tensor& weight, const drelix::Tensor& output, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::rmsnorm_pack_tail_kernel<512>, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream,
                             reinterpret_cast<const __nv_bfloat16*>(input.data),
                             reinterpret_cast<const __nv_bfloat16*>(weight.data),
                             reinterpret_cast<__nv_bfloat16*>(output.data), plan.w);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
