#pragma once
// Launch plan of the Q8 whole-K MMA template: the checks of a call and the
// launch and variant of one token slice. Pure host code.

#include <cstdint>

#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_schedules.h"

namespace ops::detail {

enum class Q8MmaVariant : std::uint8_t { Complete, PaddingFree, Padded };

struct Q8MmaSliceLaunch {
  KernelLaunch launch;
  Q8MmaVariant variant = Q8MmaVariant::Padded;
};

// The Q8 validator, then K % 8 and whole padded K tiles, then (paired rows)
// an even N. Throws std::invalid_argument.
void check_q8_mma(const Q8MmaShape& shape, const Q8LinearOperands& operands, bool paired_rows);

Q8MmaSliceLaunch plan_q8_mma_slice(const Q8MmaShape& shape, const Q8LinearOperands& operands,
                                   std::int64_t count);

}  // namespace ops::detail
