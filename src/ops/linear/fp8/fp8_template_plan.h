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

// SIMT: the FP8 operand checks and static K, then whole row blocks, whole K
// chunks and T equal to (exact) or at most the token capacity. One launch:
// grid (N / rows per block), block 256, no dynamic shared memory.
void check_fp8_simt(const Fp8LaunchShape& shape, const Fp8A16Operands& operands);
KernelLaunch plan_fp8_simt(const Fp8LaunchShape& shape, const Fp8A16Operands& operands);

struct Fp8SliceLaunch {
  KernelLaunch launch;
  bool whole_token_tiles = false;  // the variant without token guards
};

// A16 MMA: the FP8 operand checks and static K, then whole row and K tiles.
void check_fp8_a16_mma(const Fp8LaunchShape& shape, const Fp8A16Operands& operands);
// Grid (N / row tile, ceil(count / token tile)), the schedule's dynamic
// shared memory, raised once per variant above 48 KiB.
Fp8SliceLaunch plan_fp8_a16_mma_slice(const Fp8LaunchShape& shape, std::int64_t rows, std::int64_t count);

// A8 MMA: the FP8 operand checks on the activation codes, weight codes and
// scales, then both scale planes aligned to four bytes, static K, whole row
// and K tiles with K at least stages x K tile.
void check_fp8_a8_mma(const Fp8LaunchShape& shape, const Fp8A8Operands& operands);
// A one-dimensional grid of ceil(count / token tile) x (N / row tile) blocks,
// token tiles fastest; storage above 48 KiB is dynamic, raised once per
// variant. Throws "FP8 A8 MMA grid exceeds CUDA grid.x capacity".
Fp8SliceLaunch plan_fp8_a8_mma_slice(const Fp8LaunchShape& shape, std::int64_t rows, std::int64_t count);

}  // namespace ops::detail
