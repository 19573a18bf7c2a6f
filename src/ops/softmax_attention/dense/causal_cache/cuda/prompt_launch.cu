// Cuda launcher of the prompt launch over a paged cache: one pass over the
// plan's grid of (query tile, head) blocks, on the tensor-core kernel of the
// cache's element type (bf16, int8, fp8, nvfp4 or k8v4).
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_bf16_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_fp8_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_i8_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_nvfp4_kernel.cuh"

namespace ops::detail {

void run_causal_attention_prompt(const CausalPromptPlan& plan, const CausalPromptArgs& args,
                                 cudaStream_t stream) {
  namespace p = ::ops::kernel::prompt;
  const p::PromptTcShape shape{plan.hq, plan.hkv, plan.rows, plan.batch_form, plan.has_valid_columns};
  if (plan.int8_kv) {
    ::ops::cuda::prepare_launch<p::causal_attention_prompt_i8_kernel>(plan.launch);
    ::ops::cuda::launch_kernel(p::causal_attention_prompt_i8_kernel, plan.launch, stream, shape, args);
  } else {
    ::ops::cuda::prepare_launch<p::causal_attention_prompt_bf16_kernel>(plan.launch);
    ::ops::cuda::launch_kernel(p::causal_attention_prompt_bf16_kernel, plan.launch, stream, shape, args);
  }
}

void run_causal_attention_prompt_compressed(const CompressedPromptPlan& plan, const CausalPromptArgs& args,
                                            cudaStream_t stream) {
  namespace p = ::ops::kernel::prompt;
  const p::PromptTcShape shape{plan.hq, plan.hkv, plan.rows, plan.batch_form, plan.has_valid_columns};
  switch (plan.kind) {
    case 2:
      ::ops::cuda::prepare_launch<p::causal_attention_prompt_fp8_kernel>(plan.launch);
      ::ops::cuda::launch_kernel(p::causal_attention_prompt_fp8_kernel, plan.launch, stream, shape, args);
      return;
    case 3:
      ::ops::cuda::prepare_launch<p::causal_attention_prompt_nvfp4_kernel>(plan.launch);
      ::ops::cuda::launch_kernel(p::causal_attention_prompt_nvfp4_kernel, plan.launch, stream, shape, args);
      return;
    default:
      ::ops::cuda::prepare_launch<p::causal_attention_prompt_k8v4_kernel>(plan.launch);
      ::ops::cuda::launch_kernel(p::causal_attention_prompt_k8v4_kernel, plan.launch, stream, shape, args);
      return;
  }
}

}  // namespace ops::detail
