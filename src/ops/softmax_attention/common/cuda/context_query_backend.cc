// CUDA backend of the draft attentions while their kernels are not built:
// refused by the entries before anything is carved or enqueued.
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/common/context_query.h"

namespace ops::detail {

void require_context_query_backend(const char* op) {
  throw std::logic_error(std::string(op) + ": no CUDA kernel is built for this attention");
}

void run_context_query_attention(const ContextQueryRun& run, cudaStream_t) {
  throw std::logic_error(std::string(run.op) + ": no CUDA kernel is built for this attention");
}

}  // namespace ops::detail
