#pragma once
// The launchers of the compiled prompt kernel instances, one per (family,
// head geometry G, call form M). Each raises the dynamic shared-memory limit
// of its kernels once per process (thread-safe function-local statics keep
// the statuses) and checks every kept status on every call: the bf16/int8
// pair checks both of its kernels' statuses, whichever kernel the cache's
// element type runs. The generated units (prompt_instances_<family>_<hq>.cu)
// hold the launchers in the host table's order. Included only by .cu units.

#include <cstdint>

#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_bf16_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_fp8_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_i8_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_nvfp4_kernel.cuh"

namespace ops::kernel::prompt {

// kind: the cache's KV element type (a pair runs its int8 kernel for 1);
// rows: T.
using PromptLaunch = void (*)(const KernelLaunch& launch, std::uint8_t kind, std::int32_t rows,
                              const detail::CausalPromptArgs& args, cudaStream_t stream);

template <class G, class M>
void launch_prompt_pair(const KernelLaunch& launch, std::uint8_t kind, std::int32_t rows,
                        const detail::CausalPromptArgs& args, cudaStream_t stream) {
  constexpr auto bf16 = &causal_attention_prompt_bf16_kernel<G, M>;
  constexpr auto i8 = &causal_attention_prompt_i8_kernel<G, M>;
  const cudaError_t attr_bf16 = ::ops::cuda::raise_dynamic_shared_limit_once<bf16>(kBf16DynamicShared);
  const cudaError_t attr_i8 = ::ops::cuda::raise_dynamic_shared_limit_once<i8>(kI8DynamicShared);
  CUDA_CHECK(attr_bf16);
  CUDA_CHECK(attr_i8);
  const PromptTcShape<G, M> shape{rows};
  if (kind == 1) {
    ::ops::cuda::launch_kernel(i8, launch, stream, shape, args);
  } else {
    ::ops::cuda::launch_kernel(bf16, launch, stream, shape, args);
  }
}

template <auto Kernel, class G, class M>
void launch_prompt_one(const KernelLaunch& launch, std::int32_t rows, const detail::CausalPromptArgs& args,
                       cudaStream_t stream) {
  const cudaError_t attr = ::ops::cuda::raise_dynamic_shared_limit_once<Kernel>(launch.dynamic_shared_bytes);
  CUDA_CHECK(attr);
  ::ops::cuda::launch_kernel(Kernel, launch, stream, PromptTcShape<G, M>{rows}, args);
}

template <class G, class M>
void launch_prompt_fp8(const KernelLaunch& launch, std::uint8_t, std::int32_t rows,
                       const detail::CausalPromptArgs& args, cudaStream_t stream) {
  launch_prompt_one<&causal_attention_prompt_fp8_kernel<G, M>, G, M>(launch, rows, args, stream);
}

template <class G, class M>
void launch_prompt_k8v4(const KernelLaunch& launch, std::uint8_t, std::int32_t rows,
                        const detail::CausalPromptArgs& args, cudaStream_t stream) {
  launch_prompt_one<&causal_attention_prompt_k8v4_kernel<G, M>, G, M>(launch, rows, args, stream);
}

template <class G, class M>
void launch_prompt_nvfp4(const KernelLaunch& launch, std::uint8_t, std::int32_t rows,
                         const detail::CausalPromptArgs& args, cudaStream_t stream) {
  launch_prompt_one<&causal_attention_prompt_nvfp4_kernel<G, M>, G, M>(launch, rows, args, stream);
}

}  // namespace ops::kernel::prompt
