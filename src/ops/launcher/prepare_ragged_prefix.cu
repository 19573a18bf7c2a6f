// Cuda backend of ops::prepare_ragged_prefix.
#include "core/cuda_check.h"
#include "ops/kernel/prepare_ragged_prefix.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/prepare_ragged_prefix_plan.h"

namespace ops::detail {

void run_prepare_ragged_prefix(const ColumnBatchPlan& plan, const drelix::Tensor& source,
                               const drelix::Tensor& slots, const drelix::Tensor& starts,
                               const drelix::Tensor& ends, const drelix::Tensor& block,
                               const drelix::Tensor& positions, const drelix::Tensor& lengths,
                               cudaStream_t stream) {
  const kernel::StridedColumns from{reinterpret_cast<char*>(source.data), source.nb[1], source.nb[2]};
  ::ops::cuda::launch_kernel(
      kernel::prepare_ragged_prefix_kernel, cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block),
      0, stream, from, reinterpret_cast<const std::int32_t*>(slots.data),
      reinterpret_cast<const std::int32_t*>(starts.data), reinterpret_cast<const std::int32_t*>(ends.data),
      reinterpret_cast<uint4*>(block.data), reinterpret_cast<std::int32_t*>(positions.data),
      reinterpret_cast<std::int32_t*>(lengths.data), plan.d / 8);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
