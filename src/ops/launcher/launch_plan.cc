/*
 * Integer arithmetic behind the launch grids: cuts tokens into slices that fit grid.y and turns
 * work into a capped block count.
 */
#include "ops/launcher/launch_plan.h"

#include <algorithm>
#include <stdexcept>

namespace ops {

std::int32_t token_slice_count(std::int64_t tokens) {
  if (tokens < 1) throw std::invalid_argument("token slicing requires positive dimensions");
  // Rounds up: 65535 tokens give 1 slice, 65536 give 2.
  return static_cast<std::int32_t>((tokens + kMaxGridYZ - 1) / kMaxGridYZ);
}

TokenSlice token_slice(std::int64_t tokens, std::int32_t index) {
  const std::int64_t begin = static_cast<std::int64_t>(index) * kMaxGridYZ;
  // The last slice takes the remainder: slice 1 of 65536 tokens begins at 65535 and holds 1.
  const std::int64_t count = std::min<std::int64_t>(kMaxGridYZ, tokens - begin);
  return TokenSlice{static_cast<std::int32_t>(begin), static_cast<std::int32_t>(count)};
}

std::uint32_t capped_blocks(std::int64_t work, std::int64_t per_block, std::uint32_t cap) {
  const std::int64_t blocks = work <= 0 ? 1 : (work + per_block - 1) / per_block;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(blocks, 1, cap));
}

}  // namespace ops
