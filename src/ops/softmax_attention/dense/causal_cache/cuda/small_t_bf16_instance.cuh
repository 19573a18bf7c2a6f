#pragma once
// The launch of one compiled bf16 small-T partial instance with the plan's
// shape; the append instances take the new rows from the launch's arguments.
// The generated units (small_t_bf16_instances_<n>.cu) hold one entry per
// instance in the host table's order (small_t_bf16_tiles.h). Included only by
// .cu units.

#include <type_traits>

#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_bf16_kernel.cuh"

namespace ops::kernel::small_t {

using Bf16InstanceLaunch = void (*)(const KernelLaunch&, const SmallTLaunch&, const detail::CausalSmallTArgs&,
                                    cudaStream_t);

template <class Input>
void launch_bf16_kernel(void (*kernel)(SmallTLaunch, Input, detail::CausalSmallTArgs), const KernelLaunch& launch,
                        const SmallTLaunch& shape, const detail::CausalSmallTArgs& args, cudaStream_t stream) {
  Input input{};
  if constexpr (std::is_same_v<Input, CausalAppendInput>) input = CausalAppendInput{args.k_new, args.v_new};
  ::ops::cuda::launch_kernel(kernel, launch, stream, shape, input, args);
}

template <auto Kernel>
void launch_bf16_instance(const KernelLaunch& launch, const SmallTLaunch& shape,
                          const detail::CausalSmallTArgs& args, cudaStream_t stream) {
  launch_bf16_kernel(Kernel, launch, shape, args, stream);
}

}  // namespace ops::kernel::small_t
