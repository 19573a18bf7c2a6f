#pragma once
// Launch of one projection kernel instance: the dynamic shared-memory limit
// above 48 KB is set before every launch of that instance. Included only by
// the context KV launchers.

#include "core/cuda_check.h"
#include "ops/context_kv_materialize/context_kv_grouped_kernel.cuh"
#include "ops/context_kv_materialize/context_kv_mma_kernel.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail::context_kv_launch {

template <typename Kernel>
void launch(Kernel kernel, const ContextKVPlan& plan, const ContextKVOperands& operands,
            const DeviceLayers& layers, float* workspace, cudaStream_t stream) {
  const std::uint32_t bytes = plan.projection.dynamic_shared_bytes;
  if (plan.projection.raises_shared_limit) {
    CUDA_CHECK(
        cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes)));
  }
  ::ops::cuda::launch_kernel(kernel, cuda::to_dim3(plan.projection.grid),
                             cuda::to_dim3(plan.projection.block), bytes, stream, operands, layers, workspace,
                             plan.rows);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail::context_kv_launch
