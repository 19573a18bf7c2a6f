// Cuda launcher of the key post-processing of the unfused profiles.
#include "core/cuda_check.h"
#include "ops/context_kv_materialize/context_kv_kernels.cuh"
#include "ops/context_kv_materialize/cuda_launchers.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

void launch_context_kv_key_post(const ContextKVPlan& plan, const ContextKVOperands& operands,
                                const DeviceLayers& layers, const float* workspace, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::context_kv::context_kv_key_post_kernel, cuda::to_dim3(plan.post.grid),
                             cuda::to_dim3(plan.post.block), 0, stream, operands, layers, workspace,
                             plan.rows);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
