// CUDA backend of linear_topk while its producer and merge kernel units are
// not built: every call is refused before anything is carved or enqueued.
#include <stdexcept>
#include <string>

#include "ops/linear_topk/linear_topk_run.h"

namespace ops::detail {

void require_linear_topk_units(TopkHeadProfile profile) {
  throw std::logic_error("linear_topk: no kernel unit is built for head profile " +
                         std::to_string(static_cast<int>(profile)));
}

void run_linear_topk_chunk(const LinearTopkChunk&, cudaStream_t) {
  throw std::logic_error("linear_topk: no kernel unit is built");
}

}  // namespace ops::detail
