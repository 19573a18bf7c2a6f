// Cuda backend of ops::target_logprobs.
#include "core/cuda_check.h"
#include "ops/kernel/target_logprobs.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/target_logprobs_plan.h"

namespace ops::detail {

void run_target_logprobs(const TargetLogprobsPlan& plan, const drelix::Tensor& logits,
                         const drelix::Tensor& target_ids, const drelix::Tensor& output,
                         cudaStream_t stream) {
  ::ops::cuda::launch_kernel(
      kernel::target_logprobs_kernel<256>, cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block),
      0, stream, reinterpret_cast<const __nv_bfloat16*>(logits.data), plan.physical_rows, plan.valid_rows,
      reinterpret_cast<const std::int32_t*>(target_ids.data), reinterpret_cast<float*>(output.data));
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
