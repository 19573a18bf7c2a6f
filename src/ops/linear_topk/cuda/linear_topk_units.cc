// Cuda backend of linear_topk: every tabled head profile has its producers
// and the merge; the BF16 head (structural admission only) has none.
#include <stdexcept>

#include "ops/linear_topk/linear_topk_run.h"

namespace ops::detail {

void require_linear_topk_units(TopkHeadProfile profile) {
  if (profile == TopkHeadProfile::Bf16Full)
    throw std::logic_error("linear_topk: no producer kernel for this head geometry");
}

}  // namespace ops::detail
