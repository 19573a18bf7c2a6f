#pragma once
// Schedules of the Q8 K-2048 split-K projections (attention input and GDN
// input), as data: the exact-token sliced-K kernels, one per token count T0
// in a band (token tile, minimum resident blocks, scale access), and the
// grouped kernels by token capacity (K slices, token groups, minimum
// resident blocks). Pure; read by host plans and the kernel units.

namespace ops::detail {

struct Q8ExactTokenBand {
  int first_t, last_t;
  int token_tile, min_blocks, scale_access;
};
inline constexpr Q8ExactTokenBand kQ8ExactTokenBands[] = {
    {2, 4, 8, 5, 0},    {5, 8, 8, 5, 1},    {9, 16, 16, 4, 1},  {17, 24, 24, 3, 1},
    {25, 32, 32, 2, 1}, {33, 40, 40, 2, 1}, {41, 48, 48, 2, 1},
};

constexpr Q8ExactTokenBand q8_exact_token_band(int t) {
  for (const Q8ExactTokenBand& band : kQ8ExactTokenBands) {
    if (band.first_t <= t && t <= band.last_t) return band;
  }
  return {0, 0, 0, 0, 0};
}

struct Q8GroupedCapacity {
  int capacity, k_slices, token_groups, min_blocks;
};
inline constexpr Q8GroupedCapacity kQ8GroupedCapacities[] = {{48, 4, 2, 3}, {64, 4, 2, 2}, {96, 2, 4, 3}};

}  // namespace ops::detail
