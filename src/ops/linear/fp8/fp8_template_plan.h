#pragma once
// Launch plans of the FP8 launch templates: checks in their fixed order and
// the launch geometry. Pure host code.

#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/fp8/fp8_schedules.h"

namespace ops::detail {

// The FP8 operand checks and static K, then T = 1 and whole 16-row blocks.
// Throws std::invalid_argument.
void check_fp8_gemv(const Fp8LaunchShape& shape, const Fp8A16Operands& operands);
// Grid (N / rows per block), block 32 x warps, no dynamic shared memory.
KernelLaunch plan_fp8_gemv(const Fp8LaunchShape& shape, const Fp8A16Operands& operands);

// Sliced-K: the FP8 operand checks and static K, then whole 16-row blocks.
void check_fp8_sliced_k(const Fp8LaunchShape& shape, const Fp8A16Operands& operands);
// Grid (N / 16, ceil(count / token tile)), block 32 x slices; shared memory
// above 48 KiB is dynamic and raised once per variant.
KernelLaunch plan_fp8_sliced_k_slice(const Fp8LaunchShape& shape, const Fp8A16Operands& operands,
                                     std::int64_t count);

}  // namespace ops::detail
