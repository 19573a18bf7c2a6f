// CUDA backend of the draft attentions: their kernels are built, so the
// entries refuse nothing here.
#include "ops/softmax_attention/common/context_query.h"

namespace ops::detail {

void require_context_query_backend(const char*) {}

}  // namespace ops::detail
