// CUDA backend of packed attention while its flash kernel is not built: the
// run refuses before anything is enqueued.
#include <stdexcept>

#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops::detail {

void run_packed_attention(const PackedAttentionPlan&, const PackedAttentionArgs&, cudaStream_t) {
  throw std::logic_error("packed_softmax_attention: no CUDA kernel is built for packed attention");
}

}  // namespace ops::detail
