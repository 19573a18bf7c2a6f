// Cuda launchers of the token-by-token gated delta net: the direct path of
// short runs and the batch update of pooled states.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear_attention/gated_delta_net/recurrent/recurrent_kernels.cuh"

namespace ops::detail {

void run_gated_delta_net_direct(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                                bool normalize_qk, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.direct.grid);
  const dim3 block = cuda::to_dim3(plan.direct.block);
  if (normalize_qk) {
    ::ops::cuda::launch_kernel(kernel::gdn::recurrent_bf16_direct_kernel<true>, grid, block, 0, stream,
                               arguments, plan.heads);
  } else {
    ::ops::cuda::launch_kernel(kernel::gdn::recurrent_bf16_direct_kernel<false>, grid, block, 0, stream,
                               arguments, plan.heads);
  }
  CUDA_CHECK(cudaGetLastError());
}

void run_gated_delta_net_batch_update(const GdnBatchPlan& plan,
                                      const gated_delta_net::BatchUpdateAccess& access, bool normalize_qk,
                                      cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  if (normalize_qk) {
    ::ops::cuda::launch_kernel(kernel::gdn::recurrent_batch_update_kernel<true>, grid, block, 0, stream,
                               access);
  } else {
    ::ops::cuda::launch_kernel(kernel::gdn::recurrent_batch_update_kernel<false>, grid, block, 0, stream,
                               access);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
