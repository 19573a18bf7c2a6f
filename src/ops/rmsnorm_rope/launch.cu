// Cuda backend of ops::rmsnorm_rope: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/rmsnorm_rope/kernel.cuh"
#include "ops/rmsnorm_rope/launch_plan.h"

namespace ops::detail {

void run_rmsnorm_rope(const RmsNormRopePlan& plan, const drelix::Tensor& positions,
                      const drelix::Tensor& q_norm_weight, const drelix::Tensor& k_norm_weight,
                      const drelix::Tensor& q, const drelix::Tensor& k, cudaStream_t stream) {
  const rmsnorm_rope::RmsNormRopeArgs args{reinterpret_cast<const std::int32_t*>(positions.data),
                                           reinterpret_cast<const __nv_bfloat16*>(q_norm_weight.data),
                                           reinterpret_cast<const __nv_bfloat16*>(k_norm_weight.data),
                                           reinterpret_cast<__nv_bfloat16*>(q.data),
                                           reinterpret_cast<__nv_bfloat16*>(k.data),
                                           static_cast<std::int64_t>(plan.w) * plan.b};
  ::ops::cuda::launch_kernel(rmsnorm_rope::rmsnorm_rope_d128_kernel<true>, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, args);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
