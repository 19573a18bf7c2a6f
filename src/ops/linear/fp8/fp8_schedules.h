#pragma once
// Compile-time schedules of the FP8 linear kernels and the shape the host
// plans read.

#include <cstdint>

namespace ops::detail {

enum class Fp8Kind : std::uint8_t { Gemv, SlicedK };

struct Fp8LaunchShape {
  Fp8Kind kind = Fp8Kind::Gemv;
  std::int32_t threads = 0;
  std::int32_t row_tile = 0;
  std::int32_t static_k = 0;
  std::int32_t token_tile = 1;
  std::uint32_t shared_bytes = 0;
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
  static constexpr int kTokenTile = 1;
  static constexpr std::uint32_t kSharedBytes = 0;
  static constexpr Fp8Kind kKind = Fp8Kind::Gemv;
};

// K slices (warps; the K tile is 64 x slices), token tile, minimum blocks,
// activation and weight copy policies, activation stage (0 and 1 stage the
// same data), stages (1, 2). Blocks cover 16 rows. The shared storage is
// static up to 48 KiB and dynamic (raised once per variant) above.
template <int KSlices, int TokenTile, int MinBlocks, int ActivationCache, int WeightCache,
          int ActivationStage, int Stages>
struct Fp8A16SlicedKMmaSchedule {
  static_assert(TokenTile % 8 == 0 && (Stages == 1 || Stages == 2));
  static constexpr int kWarps = KSlices;
  static constexpr int kKTile = 64 * KSlices;
  static constexpr int kRowTile = 16;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr int kStages = Stages;
  static constexpr std::uint32_t kCodeBytes = 16u * kKTile;
  static constexpr std::uint32_t kStageBytes = kCodeBytes + 2u * TokenTile * kKTile;
  static constexpr std::uint32_t kSharedBytes = Stages * kStageBytes;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
  static constexpr Fp8Kind kKind = Fp8Kind::SlicedK;
};

// A schedule compiled for one K (static tokens and exact apply to SIMT and
// sliced-K schedules).
template <typename Schedule, int StaticK, int StaticTokens, bool Exact>
struct Fp8ScheduleInstance {
  using ScheduleType = Schedule;
  static constexpr int kStaticK = StaticK;
  static constexpr Fp8LaunchShape shape() {
    return {Schedule::kKind, 32 * Schedule::kWarps, Schedule::kRowTile,
            StaticK,         Schedule::kTokenTile,  Schedule::kSharedBytes};
  }
};

}  // namespace ops::detail
