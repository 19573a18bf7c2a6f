#pragma once
// The kernel instances of the Q8 linear_swiglu units, as data (descriptors
// of ops/linear/q8/q8_schedule_descriptor.h), in unit order:
//   exact-T split-K (12288 x 2048) for T 2..48, paired rows of half 6144;
//   the thirteen tiled MMA schedules of plan codes 2..10 and 12..15 (code 16
//   runs code 8's instance), gate and up rows paired per row tile;
//   the five DFlash2 small-T tiles (34816 x 5120) of 8..40 tokens, paired
//   rows of half 17408.
// The decode unit has its own kernel. Pure; any thread.

#include <array>
#include <cstdint>

#include "ops/linear/q8/q8_schedule_descriptor.h"

namespace ops::detail {

inline constexpr int kQ8SwiGluExactFirst = 0;     // 47
inline constexpr int kQ8SwiGluMmaFirst = 47;      // 13
inline constexpr int kQ8SwiGluDflash2First = 60;  // 5
inline constexpr int kQ8SwiGluInstanceCount = 65;

namespace q8_swiglu_tables {

struct SlicedKBand {
  int first_t, last_t;
  int tt, warps, stages, min_blocks, scale_access, act_cache, weight_cache, act_stage;
};
inline constexpr SlicedKBand kExact[] = {
    {2, 4, 8, 8, 1, 5, 0, 0, 1, 0},    {5, 8, 8, 8, 1, 5, 1, 0, 1, 0},    {9, 16, 16, 8, 1, 4, 1, 0, 1, 0},
    {17, 24, 24, 8, 1, 3, 1, 0, 1, 0}, {25, 32, 32, 8, 1, 2, 1, 0, 1, 0}, {33, 40, 40, 4, 1, 3, 1, 0, 1, 0},
    {41, 48, 48, 4, 1, 3, 1, 0, 1, 0},
};
inline constexpr SlicedKBand kDflash2[] = {
    {1, 8, 8, 4, 1, 2, 1, 0, 1, 0},    {9, 16, 16, 4, 1, 2, 1, 0, 1, 0},  {17, 24, 24, 8, 1, 2, 1, 0, 1, 0},
    {25, 32, 32, 4, 1, 2, 1, 0, 1, 0}, {33, 40, 40, 4, 1, 2, 1, 0, 1, 0},
};
// Plan codes 2..10, 12..15: row tile, token tile, K tile, warp rows, warp
// tokens, activation stages, minimum blocks.
inline constexpr std::array<int, 7> kMma[] = {
    {32, 64, 64, 32, 16, 2, 3},  {32, 80, 64, 32, 16, 2, 3},  {32, 96, 64, 32, 16, 2, 2},
    {32, 128, 64, 32, 16, 2, 2}, {64, 64, 64, 64, 16, 2, 2},  {64, 96, 64, 64, 16, 2, 2},
    {64, 128, 64, 64, 16, 2, 2}, {128, 64, 64, 64, 16, 2, 2}, {128, 80, 64, 64, 16, 2, 2},
    {32, 64, 128, 16, 16, 1, 3}, {64, 64, 128, 32, 16, 1, 2}, {64, 80, 128, 64, 8, 1, 2},
    {64, 96, 128, 64, 8, 1, 2},
};

constexpr Q8ScheduleDescriptor sliced_k(const SlicedKBand& b, int static_k, int tokens, bool exact,
                                        int rows) {
  return {Q8ScheduleFamily::SlicedK,
          {b.tt, b.warps, b.stages, b.min_blocks, b.scale_access, b.act_cache, b.weight_cache, b.act_stage,
           static_k, tokens, exact ? 1 : 0, 0},
          rows};
}

constexpr std::array<Q8ScheduleDescriptor, kQ8SwiGluInstanceCount> make() {
  std::array<Q8ScheduleDescriptor, kQ8SwiGluInstanceCount> out{};
  for (int t = 2; t <= 48; ++t) {
    for (const SlicedKBand& b : kExact) {
      if (b.first_t <= t && t <= b.last_t)
        out[kQ8SwiGluExactFirst + t - 2] = sliced_k(b, 2048, t, true, 6144);
    }
  }
  for (int i = 0; i < 13; ++i) {
    const auto& m = kMma[i];
    out[kQ8SwiGluMmaFirst + i] = {
        Q8ScheduleFamily::Mma, {m[0], m[1], m[2], m[3], m[4], m[5], m[6], 1, 1, 1, 0, 0}, 0};
  }
  for (int i = 0; i < 5; ++i)
    out[kQ8SwiGluDflash2First + i] = sliced_k(kDflash2[i], 5120, kDflash2[i].last_t, false, 17408);
  return out;
}

}  // namespace q8_swiglu_tables

inline constexpr std::array<Q8ScheduleDescriptor, kQ8SwiGluInstanceCount> kQ8SwiGluInstances =
    q8_swiglu_tables::make();

struct Q8SwiGluInstanceTable {
  static constexpr const auto& kEntries = kQ8SwiGluInstances;
};
template <int I>
using Q8SwiGluSchedule = Q8DescribedSchedule<Q8SwiGluInstanceTable, I>;

}  // namespace ops::detail
