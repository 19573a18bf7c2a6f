// CUDA backend of causal attention over the compressed KV caches while their
// kernels are not built: the entries refuse every such call before anything
// is carved or enqueued, so these runs are never reached.
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"

namespace ops::detail {

void run_causal_attention_small_t_compressed(const CompressedSmallTPlan& plan, const CausalSmallTArgs& args,
                                             cudaStream_t) {
  throw std::logic_error(std::string(args.op) + ": no CUDA kernel is built for " + plan.partial.kernel);
}

void run_causal_attention_prompt_compressed(const CompressedPromptPlan& plan, const CausalPromptArgs& args,
                                            cudaStream_t) {
  throw std::logic_error(std::string(args.op) + ": no CUDA kernel is built for " + plan.launch.kernel);
}

}  // namespace ops::detail
