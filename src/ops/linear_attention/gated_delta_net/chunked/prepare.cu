// Cuda launcher of the chunk preparation of the gated delta net.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear_attention/gated_delta_net/chunked/prepare_kernel.cuh"
#include "ops/linear_attention/gated_delta_net/chunked/recurrence_launch.h"

namespace ops::detail {

void launch_gdn_prepare(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                        bool normalize_qk, const GdnChunkWorkspace& workspace, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.prepare.grid);
  const dim3 block = cuda::to_dim3(plan.prepare.block);
  if (normalize_qk) {
    ::ops::cuda::launch_kernel(kernel::gdn::prepare_kernel<true>, grid, block, 0, stream, arguments,
                               plan.heads, workspace, plan.chunks);
  } else {
    ::ops::cuda::launch_kernel(kernel::gdn::prepare_kernel<false>, grid, block, 0, stream, arguments,
                               plan.heads, workspace, plan.chunks);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
