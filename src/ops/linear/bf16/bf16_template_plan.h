#pragma once
// Launch plans of the BF16 launch templates: the operand and tile checks of
// one instance (in their fixed order, with the family's messages) and the
// launch of one token slice (grid, block, dynamic shared memory, raise, and
// the tile-complete variant). Pure host code; the launch templates and the
// tests call it.

#include <cstdint>

#include "ops/launcher/launch_plan.h"
#include "ops/linear/bf16/bf16_schedules.h"

namespace ops::detail {

struct Bf16SliceLaunch {
  KernelLaunch launch;
  bool whole_token_tiles = false;  // MMA and TMA MMA: the variant without token guards
};

// Checks a BF16 problem of n rows, k features and `tokens` tokens against an
// instance: operands, static K, then the kind's tile rule. Throws
// std::invalid_argument.
void check_bf16_template(const Bf16LaunchShape& shape, std::int64_t n, std::int64_t k, std::int64_t tokens,
                         std::uint64_t x, std::uint64_t weight);

// Tokens one grid step covers: the unit of token slicing.
std::int64_t bf16_slice_unit(const Bf16LaunchShape& shape);

// The launch of one slice of `count` tokens of an n-row problem that passed
// the checks. Throws std::invalid_argument "BF16 MMA grid exceeds CUDA grid.x
// capacity" (TMA: "BF16 TMA grid exceeds CUDA grid.x capacity") when the
// tiled grid does not fit grid.x.
Bf16SliceLaunch plan_bf16_slice(const Bf16LaunchShape& shape, std::int64_t n, std::int64_t count);

}  // namespace ops::detail
