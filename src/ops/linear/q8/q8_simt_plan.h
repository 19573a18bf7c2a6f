#pragma once
// Launch plans of the Q8 GEMV and SIMT templates: checks in their fixed
// order, the whole-K test and the launch of one token slice. Pure host code.

#include <cstdint>

#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_simt_schedules.h"

namespace ops::detail {

struct Q8SimtSliceLaunch {
  KernelLaunch launch;
  bool full_tiles = false;  // GEMV: whole row tiles; SIMT: and whole token tiles
};

// GEMV: the Q8 validator, T = 1 and K % 8, then static K. Throws
// std::invalid_argument.
void check_q8_gemv(const Q8SimtShape& shape, const Q8LinearOperands& operands);
Q8SimtSliceLaunch plan_q8_gemv(const Q8SimtShape& shape, const Q8LinearOperands& operands);

// SIMT: every part of a row's K is whole chunks, so no tail remains.
bool q8_simt_whole_k(const Q8SimtShape& shape, std::int64_t k);
Q8SimtSliceLaunch plan_q8_simt_slice(const Q8SimtShape& shape, const Q8LinearOperands& operands,
                                     std::int64_t count);

}  // namespace ops::detail
