#pragma once
// Mapping of a value head to its query/key head, h / group with group =
// Hv / Hqk, as a multiply-high and shift so kernels avoid an integer division.
// Shared by host and device code.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::detail::gated_delta_net {

struct HeadMap {
  std::int32_t qk_heads = 0;
  std::int32_t value_heads = 0;
  std::uint32_t multiplier = 0;
  std::uint32_t shift = 0;
  std::uint32_t group = 0;  // Hv / Hqk
};

struct FastDivision {
  std::uint32_t multiplier = 0;
  std::uint32_t shift = 0;
};

// shift = ceil(log2(divisor)), multiplier = floor(2^32 (2^shift - divisor) /
// divisor) + 1. A divisor of 0 is a broken invariant of the callers: it is
// reported on standard error and aborts.
FastDivision init_fastdiv_values(std::uint64_t divisor);

// Requires qk_heads >= 1 and value_heads a multiple of it.
HeadMap make_head_map(std::int32_t qk_heads, std::int32_t value_heads);

// floor(h / group) for h < 2^31.
DRELIX_HOST_DEVICE inline std::uint32_t qk_head_of(const HeadMap& map, std::uint32_t h) {
  const auto high = static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) * map.multiplier) >> 32);
  return (high + h) >> map.shift;
}

}  // namespace ops::detail::gated_delta_net
