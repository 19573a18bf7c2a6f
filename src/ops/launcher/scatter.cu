// Cuda backend of the column scatters.
#include "core/cuda_check.h"
#include "ops/kernel/column_copy.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/scatter_plan.h"

namespace ops::detail {

void run_scatter(const ScatterPlan& plan, const drelix::Tensor& src, const drelix::Tensor& indices,
                 const drelix::Tensor& dst, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  const auto* idx = reinterpret_cast<const std::int32_t*>(indices.data);
  switch (plan.route) {
    case ScatterRoute::Bf16x8:
      ::ops::cuda::launch_kernel(kernel::scatter_bf16x8_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const uint4*>(src.data), idx,
                                 reinterpret_cast<uint4*>(dst.data), plan.d / 8, plan.columns);
      break;
    case ScatterRoute::Bf16x2:
      ::ops::cuda::launch_kernel(kernel::scatter_bf16x2_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const std::uint32_t*>(src.data), idx,
                                 reinterpret_cast<std::uint32_t*>(dst.data), plan.d / 2, plan.columns);
      break;
    case ScatterRoute::Scalar:
      ::ops::cuda::launch_kernel(kernel::scatter_scalar_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const std::uint16_t*>(src.data), idx,
                                 reinterpret_cast<std::uint16_t*>(dst.data), plan.d, plan.columns);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

void run_scatter_bf16_batch(const ColumnBatchPlan& plan, const drelix::Tensor& src,
                            const drelix::Tensor& slots, const drelix::Tensor& counts,
                            const drelix::Tensor& dst, cudaStream_t stream) {
  const kernel::StridedColumns to{reinterpret_cast<char*>(dst.data), dst.nb[1], dst.nb[2]};
  ::ops::cuda::launch_kernel(
      kernel::scatter_bf16_batch_kernel, cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block), 0,
      stream, reinterpret_cast<const uint4*>(src.data), reinterpret_cast<const std::int32_t*>(slots.data),
      reinterpret_cast<const std::int32_t*>(counts.data), to, plan.d / 8);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
