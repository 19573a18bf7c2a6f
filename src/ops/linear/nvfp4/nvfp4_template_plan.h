#pragma once
// Launch plans of the NVFP4 launch templates: the checks in their fixed
// order with their messages, and the launch geometry of a call or of one
// token slice. Pure host code, shared by the kernels' launch templates and
// the host backend's band launchers.

#include <cstdint>

#include "ops/launcher/launch_plan.h"
#include "ops/linear/nvfp4/nvfp4_operands.h"
#include "ops/linear/nvfp4/nvfp4_schedules.h"

namespace ops::detail {

// The checks common to every A16 template, then static K. Throws
// std::invalid_argument "NVFP4 templates require complete M128/K64 tiles
// and aligned operands" or "NVFP4 static K does not match operands".
void validate_nvfp4_a16_operands(const Nvfp4A16Operands& operands, std::int32_t static_k);
// The A4 form: the common checks on the activation codes and the weight
// planes with alpha, then "NVFP4 A4 scales require 16-byte alignment", then
// static K.
void validate_nvfp4_a4_operands(const Nvfp4A4Operands& operands, std::int32_t static_k);

// The operand checks, then the kind's own rule. Throws
// std::invalid_argument.
void check_nvfp4_launch(const Nvfp4LaunchShape& shape, const Nvfp4A16Operands& operands);
void check_nvfp4_launch(const Nvfp4LaunchShape& shape, const Nvfp4A4Operands& operands);

struct Nvfp4SliceLaunch {
  KernelLaunch launch;
  bool whole_token_tiles = false;  // the variant without token guards
};

// GEMV and SIMT: one launch of N / rows per block blocks (twice as many for
// a SIMT schedule that splits its tokens over two blocks).
KernelLaunch plan_nvfp4_rows(const Nvfp4LaunchShape& shape, std::int64_t rows);
// Sliced-K, A16 MMA and A4 MMA: one slice of `count` tokens, grid
// (N / row tile, ceil(count / token tile)); storage above 48 KiB is dynamic
// and raised once per variant, the A16 MMA storage is always dynamic.
Nvfp4SliceLaunch plan_nvfp4_slice(const Nvfp4LaunchShape& shape, std::int64_t rows, std::int64_t count);

}  // namespace ops::detail
