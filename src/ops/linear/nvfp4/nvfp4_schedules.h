#pragma once
// Compile-time schedules of the NVFP4 linear kernels and the launch shape
// the host plans read. Static K is a checked value of every instance; the
// GEMV compiles it in (a kernel per K, its loop unrolled whole), the other
// kernels take K at run time, so one kernel serves every K of a schedule.

#include <cstdint>

#include "ops/linear/common/low_precision_launch_shape.h"

namespace ops::detail {

enum class Nvfp4Kind : std::uint8_t { Gemv, Simt, SlicedK, A16Mma, A4Mma };

using Nvfp4LaunchShape = LowPrecisionLaunchShape<Nvfp4Kind>;

// Warps (8), rows per warp (2), values per lane (16), accumulator chains
// (4), scale access (0: the block stages its rows' scale chunks in shared
// memory before the K loop, K bytes; 1: each lane reads its scale byte from
// global memory), code cache (0), minimum blocks. Blocks of 16 rows grouped
// by the 128x4 scale tiles.
template <int Warps, int RowsPerWarp, int ValuesPerLane, int Chains, int ScaleAccess, int CodeCache,
          int MinBlocks>
struct Nvfp4A16GemvSchedule {
  static_assert(Warps == 8 && RowsPerWarp == 2 && ValuesPerLane == 16 && Chains == 4 && CodeCache == 0 &&
                (ScaleAccess == 0 || ScaleAccess == 1));
  static constexpr int kWarps = Warps;
  static constexpr int kRowsPerWarp = RowsPerWarp;
  static constexpr int kValuesPerLane = ValuesPerLane;
  static constexpr int kAccumulatorChains = Chains;
  static constexpr int kScaleAccess = ScaleAccess;
  static constexpr int kActivationAccess = 1;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kRowTile = Warps * RowsPerWarp;
  static constexpr int kTokenTile = 1;
  static constexpr int kBlockOrder = 0;
  static constexpr std::uint32_t kSharedBytes = 0;
  static constexpr Nvfp4Kind kKind = Nvfp4Kind::Gemv;
};

// Warps, 1, rows per warp, values per lane (8, 16), tokens per block,
// chains (1), activation access (1 direct, 2 staged), scale access (1),
// code cache (0), 1, block order, minimum blocks. Activation access 2
// stages each step's activations of all the block's tokens in static shared
// memory (two alternating buffers). Block order 0: one block
// per row group; 1: two blocks per row group (block 2 x group + half), each
// taking `BlockTokens` of a capacity of twice that.
template <int Warps, int U0, int RowsPerWarp, int ValuesPerLane, int BlockTokens, int Chains,
          int ActivationAccess, int ScaleAccess, int CodeCache, int U1, int BlockOrder, int MinBlocks>
struct Nvfp4A16SimtSchedule {
  static_assert(U0 == 1 && U1 == 1 && Chains == 1 && ScaleAccess == 1 && CodeCache == 0 &&
                (BlockOrder == 0 || BlockOrder == 1) && (ValuesPerLane == 8 || ValuesPerLane == 16) &&
                (ActivationAccess == 1 || ActivationAccess == 2));
  static_assert(ActivationAccess == 1 || 2 * BlockTokens * 32 * ValuesPerLane * 2 <= 49152,
                "staged activations fit static shared memory");
  static constexpr int kWarps = Warps;
  static constexpr int kRowsPerWarp = RowsPerWarp;
  static constexpr int kValuesPerLane = ValuesPerLane;
  static constexpr int kBlockTokens = BlockTokens;
  static constexpr int kBlockOrder = BlockOrder;
  static constexpr int kAccumulatorChains = Chains;
  static constexpr int kScaleAccess = ScaleAccess;
  static constexpr int kActivationAccess = ActivationAccess;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kRowTile = Warps * RowsPerWarp;
  static constexpr int kTokenTile = BlockTokens;
  static constexpr std::uint32_t kSharedBytes = 0;
  static constexpr Nvfp4Kind kKind = Nvfp4Kind::Simt;
};

// Warps (K slices), token tile, minimum blocks, activation and weight copy
// policies, activation stage (1), K chunk: a stage covers C = warps x 32 x
// chunk elements for 16 rows; two stages of codes, scales and BF16
// activations, static up to 48 KiB, dynamic (raised once) above.
template <int Warps, int TokenTile, int MinBlocks, int ActivationCache, int WeightCache, int ActivationStage,
          int KChunk>
struct Nvfp4A16SlicedKMmaSchedule {
  static_assert(TokenTile % 8 == 0 && ActivationStage == 1 && (KChunk == 1 || KChunk == 2));
  static constexpr int kWarps = Warps;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kRowTile = 16;
  static constexpr int kStageK = Warps * 32 * KChunk;
  static constexpr std::uint32_t kCodeBytes = 16u * kStageK / 2;
  static constexpr std::uint32_t kScaleBytes = 16u * kStageK / 16;
  static constexpr std::uint32_t kActivationBytes = static_cast<std::uint32_t>(TokenTile) * kStageK * 2;
  static constexpr std::uint32_t kStageBytes = kCodeBytes + kScaleBytes + kActivationBytes;
  static constexpr std::uint32_t kSharedBytes = 2 * kStageBytes;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
  static_assert(static_cast<std::uint32_t>(Warps) * 16 * TokenTile * 4 <= kSharedBytes);
  static constexpr Nvfp4Kind kKind = Nvfp4Kind::SlicedK;
};

// Row tile, token tile, K tile, warp rows, warp tokens, activation stages,
// minimum blocks, copy policies (1, 1), fragment pipeline (1). Dynamic
// shared memory: the decoded BF16 weight tile, the activation stages, the
// code and the scale tiles.
template <int RowTile, int TokenTile, int KTile, int WarpRows, int WarpTokens, int Stages, int MinBlocks,
          int ActivationCache, int WeightCache, int FragmentPipeline>
struct Nvfp4A16MmaSchedule {
  static_assert(RowTile % WarpRows == 0 && TokenTile % WarpTokens == 0 && WarpRows % 16 == 0 &&
                WarpTokens % 8 == 0 && KTile % 64 == 0 && (Stages == 1 || Stages == 2) &&
                FragmentPipeline == 1);
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpRows = WarpRows;
  static constexpr int kWarpTokens = WarpTokens;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kWarps = (RowTile / WarpRows) * (TokenTile / WarpTokens);
  static constexpr std::uint32_t kWeightTileBytes = static_cast<std::uint32_t>(RowTile) * KTile * 2;
  static constexpr std::uint32_t kActivationTileBytes = static_cast<std::uint32_t>(TokenTile) * KTile * 2;
  static constexpr std::uint32_t kCodeTileBytes = static_cast<std::uint32_t>(RowTile) * KTile / 2;
  static constexpr std::uint32_t kSharedBytes =
      kWeightTileBytes + Stages * kActivationTileBytes + kCodeTileBytes + kCodeTileBytes / 8;
  static constexpr Nvfp4Kind kKind = Nvfp4Kind::A16Mma;
};

// Token tile, row tile, K tile (256), warps along tokens, warps along rows,
// stages, minimum blocks, copy policies (1, 1). Per stage 128 code bytes and
// 16 scale bytes of every token and row; static up to 48 KiB, dynamic
// (raised once per variant) above; the output staging reuses it.
template <int TokenTile, int RowTile, int KTile, int WarpsT, int WarpsR, int Stages, int MinBlocks,
          int ActivationCache, int WeightCache>
struct Nvfp4A4MmaSchedule {
  static_assert(KTile == 256 && TokenTile % (16 * WarpsT) == 0 && RowTile % (8 * WarpsR) == 0 &&
                (Stages == 1 || Stages == 2));
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kRowTile = RowTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpsT = WarpsT;
  static constexpr int kWarpsR = WarpsR;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kWarps = WarpsT * WarpsR;
  static constexpr std::uint32_t kCodeRowBytes = KTile / 2;
  static constexpr std::uint32_t kStageBytes =
      static_cast<std::uint32_t>(TokenTile + RowTile) * (KTile / 2 + 16);
  static constexpr std::uint32_t kSharedBytes = Stages * kStageBytes;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
  static constexpr int kStagePitch = RowTile + 8;  // BF16 output staging [token][row tile + 8]
  static_assert(static_cast<std::uint32_t>(TokenTile) * kStagePitch * 2 <= kSharedBytes);
  static constexpr Nvfp4Kind kKind = Nvfp4Kind::A4Mma;
};

// A schedule with the K it is instantiated for (static tokens and exact
// apply to SIMT schedules: the capacity and whether T must equal it).
template <typename Schedule, int StaticK, int StaticTokens, bool Exact>
struct Nvfp4ScheduleInstance {
  using ScheduleType = Schedule;
  static constexpr int kStaticK = StaticK;
  static constexpr bool kExact = Exact;
  static constexpr Nvfp4LaunchShape shape() {
    Nvfp4LaunchShape s = low_precision_launch_shape<Schedule>(StaticK);
    if constexpr (Schedule::kKind == Nvfp4Kind::Simt) {
      static_assert(StaticTokens == Schedule::kBlockTokens * (Schedule::kBlockOrder + 1));
      s.exact = Exact;
      s.token_tile = StaticTokens;
      s.token_blocks = Schedule::kBlockOrder + 1;
    }
    if constexpr (Schedule::kKind == Nvfp4Kind::Gemv) {
      if constexpr (Schedule::kScaleAccess == 0) {
        // The staged scale chunks: 64 bytes per 64 elements of K, static
        // shared memory of the instance's kernel.
        static_assert(StaticK % 64 == 0 && StaticK <= 49152);
        s.shared_bytes = static_cast<std::uint32_t>(StaticK);
      }
    }
    if constexpr (Schedule::kKind == Nvfp4Kind::SlicedK) s.k_tile = Schedule::kStageK;
    if constexpr (Schedule::kKind == Nvfp4Kind::A16Mma) s.k_tile = Schedule::kKTile;
    if constexpr (Schedule::kKind == Nvfp4Kind::A4Mma) {
      s.k_tile = Schedule::kKTile;
      s.stages = Schedule::kStages;
    }
    return s;
  }
};

}  // namespace ops::detail
