#pragma once
// The kernel instances of the Q8 linear_add units, as data: one descriptor
// per launcher (its template family, the schedule's values in template
// order and the output row length the unit fixes), in unit order:
//   exact-T split-K: K 4096 for T 2..48, then K 6144 for T 2..48;
//   medium split-K: eight capacities for K 4096, then for K 6144;
//   capacity: nine capacities for K 6144, then for K 17408;
//   grouped: K 6144, K 17408;
//   the thirteen tiled MMA schedules (plan codes 6..18);
//   the decode GEMV and the single-token SIMT.
// The schedule types are built from the descriptors, so the cuda units and
// the host plans read one table. Pure; any thread.

#include <array>
#include <cstdint>

#include "ops/linear/q8/q8_schedule_descriptor.h"

namespace ops::detail {

using Q8AddInstance = Q8ScheduleDescriptor;
using Q8AddFamily = Q8ScheduleFamily;

inline constexpr int kQ8AddExactFirst = 0;       // 2 x 47
inline constexpr int kQ8AddMediumFirst = 94;     // 2 x 8
inline constexpr int kQ8AddCapacityFirst = 110;  // 2 x 9
inline constexpr int kQ8AddGroupedFirst = 128;   // 2
inline constexpr int kQ8AddMmaFirst = 130;       // 13
inline constexpr int kQ8AddGemv = 143;
inline constexpr int kQ8AddSimt = 144;
inline constexpr int kQ8AddInstanceCount = 145;

namespace q8_add_tables {

// Sliced-K values before static K: token tile, warps, stages, minimum
// blocks, scale access, activation cache, weight cache, activation stage.
struct SlicedKBand {
  int first_t, last_t;
  int tt, warps, stages, min_blocks, scale_access, act_cache, weight_cache, act_stage;
};
inline constexpr SlicedKBand kExactK4096[] = {
    {2, 3, 8, 16, 1, 1, 0, 0, 1, 0},   {4, 4, 8, 16, 1, 1, 0, 1, 1, 0},   {5, 8, 8, 16, 1, 1, 1, 0, 1, 0},
    {9, 12, 16, 16, 1, 1, 1, 0, 1, 0}, {13, 16, 16, 8, 1, 2, 1, 0, 1, 0}, {17, 24, 24, 8, 1, 2, 1, 0, 1, 0},
    {25, 26, 32, 8, 1, 2, 1, 0, 1, 0}, {27, 32, 32, 8, 1, 2, 1, 1, 1, 0}, {33, 40, 40, 8, 1, 2, 1, 1, 1, 0},
    {41, 48, 48, 8, 1, 2, 1, 0, 1, 0},
};
inline constexpr SlicedKBand kExactK6144[] = {
    {2, 4, 8, 8, 1, 2, 0, 0, 1, 0},    {5, 8, 8, 8, 1, 2, 1, 0, 1, 0},    {9, 16, 16, 8, 1, 2, 1, 0, 1, 0},
    {17, 24, 24, 8, 1, 2, 1, 0, 1, 0}, {25, 32, 32, 8, 1, 2, 1, 0, 1, 0}, {33, 40, 40, 4, 1, 3, 1, 0, 1, 0},
    {41, 48, 48, 4, 1, 3, 1, 0, 1, 0},
};
// Capacity C serves T up to C (first_t..last_t is the T band).
inline constexpr SlicedKBand kCapacityK6144[] = {
    {1, 4, 8, 8, 1, 2, 0, 0, 1, 2},    {5, 8, 8, 8, 1, 2, 1, 0, 1, 2},    {9, 16, 16, 8, 1, 2, 1, 0, 1, 1},
    {17, 24, 24, 8, 1, 2, 1, 0, 1, 1}, {25, 32, 32, 8, 1, 2, 1, 0, 1, 2}, {33, 40, 40, 4, 1, 2, 1, 0, 1, 1},
    {41, 48, 48, 4, 1, 2, 1, 0, 1, 1}, {49, 56, 56, 4, 1, 2, 1, 0, 1, 1}, {57, 64, 64, 4, 1, 2, 1, 0, 1, 1},
};
inline constexpr SlicedKBand kCapacityK17408[] = {
    {1, 4, 8, 8, 1, 2, 0, 0, 1, 2},    {5, 8, 8, 8, 1, 2, 1, 0, 1, 2},    {9, 16, 16, 8, 1, 2, 1, 0, 1, 0},
    {17, 24, 24, 8, 1, 2, 1, 0, 1, 2}, {25, 32, 32, 8, 1, 2, 1, 0, 1, 2}, {33, 40, 40, 4, 1, 3, 1, 0, 1, 2},
    {41, 48, 48, 4, 1, 3, 1, 0, 1, 0}, {49, 56, 56, 4, 1, 3, 1, 0, 1, 0}, {57, 64, 64, 4, 1, 3, 1, 0, 1, 0},
};
// Medium launchers: token capacity, K slices, token groups.
struct MediumBand {
  int capacity, k_slices, token_groups;
};
inline constexpr MediumBand kMedium[] = {{64, 8, 4},  {80, 8, 2},  {72, 8, 3},  {96, 4, 6},
                                         {112, 4, 7}, {120, 4, 5}, {128, 4, 4}, {128, 4, 8}};
// Tiled MMA (plan codes 6..18): row tile, token tile, K tile, warp rows,
// warp tokens, activation stages, minimum blocks.
inline constexpr std::array<int, 7> kMma[] = {
    {32, 64, 64, 32, 16, 2, 3},  {32, 80, 64, 32, 16, 2, 3},  {32, 96, 64, 32, 16, 2, 2},
    {32, 128, 64, 32, 16, 2, 2}, {48, 64, 64, 48, 16, 2, 3},  {48, 96, 64, 48, 16, 2, 2},
    {48, 112, 64, 48, 16, 2, 2}, {48, 128, 64, 48, 16, 2, 2}, {64, 96, 64, 64, 16, 2, 2},
    {64, 112, 64, 64, 16, 2, 2}, {64, 128, 64, 64, 16, 2, 2}, {128, 64, 64, 64, 16, 2, 2},
    {128, 80, 64, 64, 16, 2, 2},
};

constexpr Q8AddInstance sliced_k(const SlicedKBand& b, int static_k, int tokens, bool exact, int rows) {
  return {Q8AddFamily::SlicedK,
          {b.tt, b.warps, b.stages, b.min_blocks, b.scale_access, b.act_cache, b.weight_cache, b.act_stage,
           static_k, tokens, exact ? 1 : 0, 0},
          rows};
}

template <std::size_t N>
constexpr const SlicedKBand& band_of(const SlicedKBand (&bands)[N], int t) {
  for (const SlicedKBand& b : bands) {
    if (b.first_t <= t && t <= b.last_t) return b;
  }
  return bands[N - 1];
}

constexpr std::array<Q8AddInstance, kQ8AddInstanceCount> make() {
  std::array<Q8AddInstance, kQ8AddInstanceCount> out{};
  for (int t = 2; t <= 48; ++t) {
    out[kQ8AddExactFirst + t - 2] = sliced_k(band_of(kExactK4096, t), 4096, t, true, 2048);
    out[kQ8AddExactFirst + 47 + t - 2] = sliced_k(band_of(kExactK6144, t), 6144, t, true, 2048);
  }
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 2; ++k) {
      const MediumBand& m = kMedium[i];
      out[kQ8AddMediumFirst + 8 * k + i] = {
          Q8AddFamily::Grouped,
          {m.capacity, m.k_slices, m.token_groups, 1, 1, k == 0 ? 4096 : 6144, 1, 1, 0, 1},
          2048};
    }
  }
  for (int i = 0; i < 9; ++i) {
    out[kQ8AddCapacityFirst + i] = sliced_k(kCapacityK6144[i], 6144, kCapacityK6144[i].last_t, false, 5120);
    out[kQ8AddCapacityFirst + 9 + i] =
        sliced_k(kCapacityK17408[i], 17408, kCapacityK17408[i].last_t, false, 5120);
  }
  out[kQ8AddGroupedFirst] = {Q8AddFamily::Grouped, {128, 2, 4, 1, 1, 6144, 1, 1, 1, 1}, 5120};
  out[kQ8AddGroupedFirst + 1] = {Q8AddFamily::Grouped, {128, 2, 4, 1, 1, 17408, 1, 1, 1, 1}, 5120};
  for (int i = 0; i < 13; ++i) {
    const auto& m = kMma[i];
    out[kQ8AddMmaFirst + i] = {
        Q8AddFamily::Mma, {m[0], m[1], m[2], m[3], m[4], m[5], m[6], 1, 1, 1, 0, 0}, 0};
  }
  out[kQ8AddGemv] = {Q8AddFamily::Gemv, {16, 1, 2, 6144, 24}, 0};
  out[kQ8AddSimt] = {Q8AddFamily::Simt, {8, 4, 1, 32, 2, 1, 1, 0}, 0};
  return out;
}

}  // namespace q8_add_tables

inline constexpr std::array<Q8AddInstance, kQ8AddInstanceCount> kQ8AddInstances = q8_add_tables::make();

struct Q8AddInstanceTable {
  static constexpr const auto& kEntries = kQ8AddInstances;
};
template <int I>
using Q8AddSchedule = Q8DescribedSchedule<Q8AddInstanceTable, I>;

}  // namespace ops::detail
