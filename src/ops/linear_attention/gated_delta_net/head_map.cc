/*
 * Derives the multiplier and shift that let qk_head_of replace a division by the group size, and
 * stores them in the head map.
 */
#include "ops/linear_attention/gated_delta_net/head_map.h"

#include <cstdio>
#include <cstdlib>

namespace ops::detail::gated_delta_net {

FastDivision init_fastdiv_values(std::uint64_t divisor) {
  if (divisor == 0) {
    std::fprintf(stderr, "drelix::ops::detail::gated_delta_net::init_fastdiv_values: invalid divisor %llu\n",
                 static_cast<unsigned long long>(divisor));
    std::fflush(stderr);
    std::abort();
  }
  std::uint32_t shift = 0;
  while ((std::uint64_t{1} << shift) < divisor) ++shift;
  // Divisor 3 gives shift 2 and multiplier 1431655766. Head 7 then has high part 2, and (2 + 7) >>
  // 2 is 2, the same as 7 / 3.
  const std::uint64_t multiplier =
      ((std::uint64_t{1} << 32) * ((std::uint64_t{1} << shift) - divisor)) / divisor + 1;
  return {static_cast<std::uint32_t>(multiplier), shift};
}

HeadMap make_head_map(std::int32_t qk_heads, std::int32_t value_heads) {
  HeadMap map;
  map.qk_heads = qk_heads;
  map.value_heads = value_heads;
  map.group = static_cast<std::uint32_t>(value_heads / qk_heads);
  const FastDivision division = init_fastdiv_values(map.group);
  map.multiplier = division.multiplier;
  map.shift = division.shift;
  return map;
}

}  // namespace ops::detail::gated_delta_net
