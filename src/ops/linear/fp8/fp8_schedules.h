#pragma once
// Compile-time schedules of the FP8 linear kernels and the shape the host
// plans read.

#include <cstdint>

namespace ops::detail {

struct Fp8LaunchShape {
  std::int32_t threads = 0;
  std::int32_t row_tile = 0;
  std::int32_t static_k = 0;
};

// Warps, rows per warp, codes per lane (8), accumulators per row (4), code
// cache (0: read-only path), 256-wide chunks per iteration, minimum blocks.
template <int Warps, int RowsPerWarp, int CodesPerLane, int Accumulators, int CodeCache,
          int ChunksPerIteration, int MinBlocks>
struct Fp8A16GemvSchedule {
  static_assert(CodesPerLane == 8 && Accumulators == 4 && CodeCache == 0);
  static constexpr int kWarps = Warps;
  static constexpr int kRowsPerWarp = RowsPerWarp;
  static constexpr int kChunksPerIteration = ChunksPerIteration;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kRowTile = Warps * RowsPerWarp;
};

// A schedule compiled for one K (static tokens and exact apply to SIMT and
// sliced-K schedules).
template <typename Schedule, int StaticK, int StaticTokens, bool Exact>
struct Fp8ScheduleInstance {
  using ScheduleType = Schedule;
  static constexpr int kStaticK = StaticK;
  static constexpr Fp8LaunchShape shape() { return {32 * Schedule::kWarps, Schedule::kRowTile, StaticK}; }
};

}  // namespace ops::detail
