// Cuda backend of ops::sample and ops::increment_token_counts: launches the
// planned kernels.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/sampling/sample_kernels.cuh"
#include "ops/sampling/sample_plan.h"

namespace ops::detail {

void run_sample(const SamplePlan& plan, const drelix::Tensor& logits, const drelix::Tensor& out,
                const SamplingConfig* configs, const drelix::Tensor& logical_positions, int draw_index,
                const SamplingWorkspace& workspace, cudaStream_t stream) {
  const auto* columns = reinterpret_cast<const std::uint16_t*>(logits.data);
  auto* tokens = reinterpret_cast<std::int32_t*>(out.data);
  const auto* positions = reinterpret_cast<const std::int32_t*>(logical_positions.data);
  if (plan.route == SampleRoute::Row) {
    ::ops::cuda::launch_kernel(kernel::sample_row_kernel, cuda::to_dim3(plan.row.grid),
                               cuda::to_dim3(plan.row.block), 0, stream, columns, tokens, configs, positions,
                               draw_index, plan.token_domain, plan.physical_rows);
    CUDA_CHECK(cudaGetLastError());
    return;
  }
  ::ops::cuda::launch_kernel(kernel::sampling_partial_topk_kernel, cuda::to_dim3(plan.partial.grid),
                             cuda::to_dim3(plan.partial.block), 0, stream, columns, configs,
                             plan.token_domain, plan.physical_rows, workspace);
  CUDA_CHECK(cudaGetLastError());
  ::ops::cuda::launch_kernel(kernel::sampling_group_finalize_sample_kernel, cuda::to_dim3(plan.finalize.grid),
                             cuda::to_dim3(plan.finalize.block), 0, stream, tokens, configs, positions,
                             draw_index, plan.token_domain, plan.workspace.partial_groups,
                             plan.workspace.finalize_groups, workspace);
  CUDA_CHECK(cudaGetLastError());
}

void run_increment_token_counts(const IncrementTokenCountsPlan& plan, const drelix::Tensor& token_ids,
                                const drelix::Tensor& token_counts, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::increment_token_counts_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream,
                             reinterpret_cast<const std::int32_t*>(token_ids.data),
                             reinterpret_cast<std::int32_t*>(token_counts.data), plan.ids);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
