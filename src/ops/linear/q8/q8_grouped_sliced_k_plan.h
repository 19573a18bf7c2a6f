#pragma once
// Launch plan of the Q8 grouped sliced-K template: checks of a call and the
// launch of one token slice. Pure host code.

#include <cstdint>

#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_schedules.h"

namespace ops::detail {

struct Q8GroupedSliceLaunch {
  KernelLaunch launch;
  bool complete_tiles = false;
};

// The Q8 validator, K % 8, static K (fixed K), token capacity (one token
// tile per launch unless tiled). Throws std::invalid_argument.
void check_q8_grouped_sliced_k(const Q8GroupedShape& shape, const Q8LinearOperands& operands);

Q8GroupedSliceLaunch plan_q8_grouped_sliced_k_slice(const Q8GroupedShape& shape,
                                                    const Q8LinearOperands& operands, std::int64_t count);

}  // namespace ops::detail
