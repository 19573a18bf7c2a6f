// Cuda backend of ops::prepare_masked_block.
#include "core/cuda_check.h"
#include "ops/kernel/prepare_masked_block.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/prepare_masked_block_plan.h"

namespace ops::detail {

void run_prepare_masked_block(const MaskedBlockPlan& plan, const drelix::Tensor& anchors,
                              const drelix::Tensor& lengths, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& ids, const drelix::Tensor& positions,
                              cudaStream_t stream) {
  ::ops::cuda::launch_kernel(
      kernel::prepare_masked_block_kernel, cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block),
      0, stream, reinterpret_cast<const std::int32_t*>(anchors.data),
      reinterpret_cast<const std::int32_t*>(lengths.data),
      reinterpret_cast<const std::int32_t*>(valid_columns.data), plan.mask_id,
      reinterpret_cast<std::int32_t*>(ids.data), reinterpret_cast<std::int32_t*>(positions.data), plan.w);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
