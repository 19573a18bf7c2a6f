// CUDA backend of causal attention: the bf16 and int8 caches have kernels on
// every route (small-T, split rows, prompt); the compressed element types
// are refused by the entries, after their checks and before anything is
// carved or enqueued, until their kernels are built.
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops::detail {

void require_causal_attention_backend(const char* op, std::uint8_t kv_dtype) {
  if (kv_dtype <= 1) return;
  throw std::logic_error(std::string(op) +
                         ": no CUDA kernel is built for causal attention over KV-cache element type " +
                         std::to_string(static_cast<int>(kv_dtype)));
}

}  // namespace ops::detail
