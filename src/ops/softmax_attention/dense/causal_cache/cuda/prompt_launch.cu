// Cuda launcher of the prompt launch over a bf16 or int8 paged cache: one
// pass over the plan's grid of (query tile, head) blocks.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_kernel.cuh"

namespace ops::detail {

void run_causal_attention_prompt(const CausalPromptPlan& plan, const CausalPromptArgs& args,
                                 cudaStream_t stream) {
  namespace k = ::ops::kernel::causal_cache;
  const k::PromptShape shape{plan.hq,      plan.hkv,        plan.rows,
                             plan.int8_kv, plan.batch_form, plan.has_valid_columns};
  // The accumulators of a 64-row tile are spread over at least the kernel's
  // minimum thread count.
  const dim3 block(plan.launch.block.x < k::kPromptMinThreads ? k::kPromptMinThreads : plan.launch.block.x);
  ::ops::cuda::launch_kernel(k::causal_attention_prompt_kernel, cuda::to_dim3(plan.launch.grid), block, 0,
                             stream, shape, args);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
