// CUDA backend of causal attention while its kernels are not built: every
// call is refused by the entry, after its checks and before anything is
// carved or enqueued; the runs are never reached.
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops::detail {

void require_causal_attention_backend(const char* op, std::uint8_t kv_dtype) {
  throw std::logic_error(std::string(op) +
                         ": no CUDA kernel is built for causal attention over KV-cache element type " +
                         std::to_string(static_cast<int>(kv_dtype)));
}

void run_causal_attention_prompt(const CausalPromptPlan&, const CausalPromptArgs& args, cudaStream_t) {
  throw std::logic_error(std::string(args.op) + ": no CUDA kernel is built for the prompt launch");
}

}  // namespace ops::detail
