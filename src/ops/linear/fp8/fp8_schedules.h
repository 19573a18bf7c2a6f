#pragma once
// Compile-time schedules of the FP8 linear kernels and the shape the host
// plans read.

#include <cstdint>

#include "ops/linear/common/low_precision_launch_shape.h"

namespace ops::detail {

enum class Fp8Kind : std::uint8_t { Gemv, SlicedK, Simt, A16Mma, A8Mma };

using Fp8LaunchShape = LowPrecisionLaunchShape<Fp8Kind>;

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

// Warps (8), rows per warp (1, 2), codes per lane (8, 16), token capacity,
// a unit factor, activation access (0: global loads; 1: each K chunk of all
// tokens staged in shared memory first), code cache (0), a unit factor,
// block order (0), minimum blocks.
template <int Warps, int RowsPerWarp, int CodesPerLane, int Capacity, int U0, int ActivationAccess,
          int CodeCache, int U1, int BlockOrder, int MinBlocks>
struct Fp8A16SimtSchedule {
  static_assert(Warps == 8 && (RowsPerWarp == 1 || RowsPerWarp == 2) &&
                (CodesPerLane == 8 || CodesPerLane == 16) && CodeCache == 0 && BlockOrder == 0 &&
                (ActivationAccess == 0 || ActivationAccess == 1));
  static constexpr int kWarps = Warps;
  static constexpr int kRowsPerWarp = RowsPerWarp;
  static constexpr int kCodesPerLane = CodesPerLane;
  static constexpr int kCapacity = Capacity;
  static constexpr bool kStagedActivations = ActivationAccess == 1;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kRowTile = Warps * RowsPerWarp;
  static constexpr int kTokenTile = Capacity;
  static constexpr int kChunk = 32 * CodesPerLane;
  static constexpr std::uint32_t kSharedBytes = 0;  // the staged chunk is static
  static constexpr Fp8Kind kKind = Fp8Kind::Simt;
};

// Row tile, token tile, K tile, warp rows, warp tokens, activation stages
// (1, 2), minimum blocks, copy policies (1, 1), fragment pipeline (1).
// Dynamic shared memory: the BF16 weight tile, the activation buffers, the
// code staging tile.
template <int RowTile, int TokenTile, int KTile, int WarpRows, int WarpTokens, int ActivationStages,
          int MinBlocks, int ActivationCache, int WeightCache, int FragmentPipeline>
struct Fp8A16MmaSchedule {
  static_assert(RowTile % WarpRows == 0 && TokenTile % WarpTokens == 0 && WarpRows % 16 == 0 &&
                WarpTokens % 8 == 0 && KTile % 64 == 0 && (ActivationStages == 1 || ActivationStages == 2) &&
                FragmentPipeline == 1);
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpRows = WarpRows;
  static constexpr int kWarpTokens = WarpTokens;
  static constexpr int kActivationStages = ActivationStages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr int kWarps = (RowTile / WarpRows) * (TokenTile / WarpTokens);
  static constexpr std::uint32_t kWeightTileBytes = static_cast<std::uint32_t>(RowTile) * KTile * 2;
  static constexpr std::uint32_t kActivationTileBytes = static_cast<std::uint32_t>(TokenTile) * KTile * 2;
  static constexpr std::uint32_t kCodeTileBytes = static_cast<std::uint32_t>(RowTile) * KTile;
  static constexpr std::uint32_t kSharedBytes =
      kWeightTileBytes + ActivationStages * kActivationTileBytes + kCodeTileBytes;
  static constexpr Fp8Kind kKind = Fp8Kind::A16Mma;
};

// Token tile, row tile, K tile, warps along tokens, warps along rows,
// stages, minimum blocks, copy policies (1, 1), fragment pipeline (1),
// raster (1: token tiles fastest), a unit factor. Storage: stages x
// (token tile + row tile) x K tile bytes, static up to 48 KiB and dynamic
// (raised once per variant) above; the output staging reuses it.
template <int TokenTile, int RowTile, int KTile, int WarpsT, int WarpsR, int Stages, int MinBlocks,
          int ActivationCache, int WeightCache, int FragmentPipeline, int Raster, int U0>
struct Fp8A8MmaSchedule {
  static_assert(TokenTile % (16 * WarpsT) == 0 && RowTile % (8 * WarpsR) == 0 && KTile % 32 == 0 &&
                Stages >= 2 && FragmentPipeline == 1 && Raster == 1);
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kRowTile = RowTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpsT = WarpsT;
  static constexpr int kWarpsR = WarpsR;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kWarps = WarpsT * WarpsR;
  static constexpr std::uint32_t kStageBytes = static_cast<std::uint32_t>(TokenTile + RowTile) * KTile;
  static constexpr std::uint32_t kSharedBytes = Stages * kStageBytes;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
  static constexpr int kStagePitch = RowTile + 8;  // BF16 output staging [token][row tile + 8]
  static_assert(static_cast<std::uint32_t>(TokenTile) * kStagePitch * 2 <= kSharedBytes);
  static constexpr Fp8Kind kKind = Fp8Kind::A8Mma;
};

// A schedule compiled for one K (static tokens and exact apply to SIMT and
// sliced-K schedules).
template <typename Schedule, int StaticK, int StaticTokens, bool Exact>
struct Fp8ScheduleInstance {
  using ScheduleType = Schedule;
  static constexpr int kStaticK = StaticK;
  static constexpr bool kExact = Exact;
  static constexpr Fp8LaunchShape shape() {
    Fp8LaunchShape s = low_precision_launch_shape<Schedule>(StaticK);
    if constexpr (Schedule::kKind == Fp8Kind::Simt) {
      s.k_tile = Schedule::kChunk;
      s.exact = Exact;
    } else if constexpr (Schedule::kKind == Fp8Kind::A16Mma || Schedule::kKind == Fp8Kind::A8Mma) {
      s.k_tile = Schedule::kKTile;
    }
    if constexpr (Schedule::kKind == Fp8Kind::A8Mma) s.stages = Schedule::kStages;
    return s;
  }
};

}  // namespace ops::detail
