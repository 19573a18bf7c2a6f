/*
 * Recognises the one listed Q8 problem by input width, weight shape and padded width.
 */
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"

namespace ops::detail {

bool q8_gdn_input_listed(const drelix::Tensor& x, const drelix::Weight& weight) {
  return x.ne[0] == 2048 && weight.rows == 12288 && weight.k == 2048 && weight.padded_shape[1] == 2048;
}

}  // namespace ops::detail
