#pragma once
// The launch of one compiled compressed small-T partial instance: the
// instance's dynamic shared-memory limit raised once per process (its status
// kept and checked on every launch), then the launch with the plan's shape.
// The generated units (small_t_compressed_instances_<n>.cu) hold one entry
// per instance in the host table's order. Included only by .cu units.

#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_compressed_kernel.cuh"

namespace ops::kernel::small_t_compressed {

using InstanceLaunch = void (*)(const KernelLaunch&, Flags, const detail::CausalSmallTArgs&, cudaStream_t);

template <auto Kernel>
void launch_instance(const KernelLaunch& launch, Flags flags, const detail::CausalSmallTArgs& args,
                     cudaStream_t stream) {
  ::ops::cuda::prepare_launch<Kernel>(launch);
  ::ops::cuda::launch_kernel(Kernel, launch, stream, flags, args);
}

}  // namespace ops::kernel::small_t_compressed
