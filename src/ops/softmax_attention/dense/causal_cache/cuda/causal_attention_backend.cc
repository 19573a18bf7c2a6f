// CUDA backend of causal attention: every cache element type (bf16, int8 and
// the compressed fp8, nvfp4, k8v4) has kernels on every route (small-T,
// split rows, prompt); an unknown type is refused by the entries, after
// their checks and before anything is carved or enqueued.
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops::detail {

void require_causal_attention_backend(const char* op, std::uint8_t kv_dtype) {
  if (kv_dtype <= 4) return;
  throw std::logic_error(std::string(op) +
                         ": no CUDA kernel is built for causal attention over KV-cache element type " +
                         std::to_string(static_cast<int>(kv_dtype)));
}

}  // namespace ops::detail
