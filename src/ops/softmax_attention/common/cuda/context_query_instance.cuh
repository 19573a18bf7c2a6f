#pragma once
// The launch of one compiled draft-attention kernel instance (a split
// partial or a merge) with the run's shape for it. The generated units
// (context_query_instances_<policy>_<warps>.cu) hold one entry per instance
// in the host table's order. Included only by .cu units.

#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/common/cuda/context_query_kernels.cuh"
#include "ops/softmax_attention/common/cuda/context_query_tc_kernel.cuh"

namespace ops::kernel::context_query {

using ContextQueryLaunch = void (*)(const KernelLaunch&, const ContextQueryRun&, cudaStream_t);

template <auto Kernel>
void launch_context_query_instance(const KernelLaunch& launch, const ContextQueryRun& run,
                                   cudaStream_t stream) {
  ::ops::cuda::launch_kernel(Kernel, launch, stream, run);
}

}  // namespace ops::kernel::context_query
