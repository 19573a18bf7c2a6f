#pragma once
// Compile-time schedules of the BF16 linear kernels (GEMV, SIMT, sliced-K
// tensor-core, tiled tensor-core) and the launch shape each implies: block
// size, rows and tokens per block, tiles and dynamic shared memory. Host and
// device code read the same values; the launch plans use `shape()`.

#include <cstdint>

namespace ops::detail {

enum class Bf16Kind : std::uint8_t { Gemv, Simt, SlicedK, Mma, TmaMma };

struct Bf16LaunchShape {
  Bf16Kind kind = Bf16Kind::Gemv;
  std::int32_t threads = 0;
  std::int32_t row_tile = 0;    // output rows per block
  std::int32_t token_tile = 0;  // tokens per block (GEMV: 1)
  std::int32_t k_tile = 0;      // K elements per pipeline step (tensor-core kinds)
  std::uint32_t shared_bytes = 0;
  std::int32_t static_k = 0;
  bool exact_tokens = false;  // SIMT: T must equal the token tile
};

// Warps, warps sharing a row group, rows per group, elements per pack (8),
// then access, cache and phase-order choices and tuning counts.
template <int Warps, int WarpsPerGroup, int RowsPerGroup, int Pack, int V4, int ActivationAccess,
          int WeightCache, int PhaseOrder, int C0, int C1, int C2, int C3>
struct Bf16A16GemvSchedule {
  static_assert(Pack == 8 && Warps % WarpsPerGroup == 0);
  static constexpr int kWarps = Warps;
  static constexpr int kWarpsPerGroup = WarpsPerGroup;
  static constexpr int kRowsPerGroup = RowsPerGroup;
  static constexpr int kRowsPerBlock = Warps / WarpsPerGroup * RowsPerGroup;
  static constexpr bool kRotatePhases = PhaseOrder == 1;
  static constexpr Bf16Kind kKind = Bf16Kind::Gemv;
};

// Warps (4), warps per row group (1), rows per group, elements per lane step
// (8 or 16), then access, cache and phase choices and tuning counts.
template <int Warps, int WarpsPerGroup, int RowsPerGroup, int ElementsPerLane, int V1, int V4,
          int ActivationAccess, int WeightCache, int PhaseOrder, int C0, int C1, int C2, int C3, int C4>
struct Bf16A16SimtSchedule {
  static_assert(Warps == 4 && WarpsPerGroup == 1 && (ElementsPerLane == 8 || ElementsPerLane == 16));
  static constexpr int kWarps = Warps;
  static constexpr int kRowsPerGroup = RowsPerGroup;
  static constexpr int kElementsPerLane = ElementsPerLane;
  static constexpr int kRowsPerBlock = Warps * RowsPerGroup;
  static constexpr Bf16Kind kKind = Bf16Kind::Simt;
};

// Row tile, token tile, warps splitting K, K tile, stages, cache policies.
template <int RowTile, int TokenTile, int Warps, int KTile, int Stages, int ActivationCache, int WeightCache,
          int V1>
struct Bf16A16SlicedKMmaSchedule {
  static_assert(RowTile % 16 == 0 && TokenTile % 8 == 0 && KTile % 64 == 0);
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kWarps = Warps;
  static constexpr int kKTile = KTile;
  static constexpr int kStages = Stages;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr std::uint32_t kSharedBytes =
      static_cast<std::uint32_t>(Warps) * Stages * (RowTile + TokenTile) * KTile * 2;
  static constexpr Bf16Kind kKind = Bf16Kind::SlicedK;
};

// Row tile, token tile, K tile, warp rows, warp tokens, stages, minimum
// blocks per multiprocessor, cache policies, fragment pipeline, raster,
// swizzle.
template <int RowTile, int TokenTile, int KTile, int WarpRows, int WarpTokens, int Stages, int MinBlocks,
          int ActivationCache, int WeightCache, int FragmentPipeline, int Raster, int Swizzle, int V1>
struct Bf16A16MmaSchedule {
  static_assert(RowTile % WarpRows == 0 && TokenTile % WarpTokens == 0 && WarpRows % 16 == 0 &&
                WarpTokens % 8 == 0 && KTile % 64 == 0);
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpRows = WarpRows;
  static constexpr int kWarpTokens = WarpTokens;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr int kWarps = (RowTile / WarpRows) * (TokenTile / WarpTokens);
  static constexpr std::uint32_t kSharedBytes =
      static_cast<std::uint32_t>(RowTile + TokenTile) * KTile * 2 * Stages;
  static constexpr Bf16Kind kKind = Bf16Kind::Mma;
};

// Tensor-memory-accelerator MMA: row tile (64), token tile, K tile, warp
// rows, warp tokens, stages, minimum blocks per multiprocessor, raster, a
// unit factor. One producer warp issues the bulk copies; (row tile / warp
// rows) x (token tile / warp tokens) consumer warps multiply. Shared
// memory: the weight tiles of every stage, then the activation tiles, then
// a "full" and an "empty" barrier (8 bytes each) per stage.
template <int RowTile, int TokenTile, int KTile, int WarpRows, int WarpTokens, int Stages, int MinBlocks,
          int Raster, int V1>
struct Bf16A16TmaMmaSchedule {
  static_assert(RowTile == 64 && KTile % 64 == 0 && RowTile % WarpRows == 0 && TokenTile % WarpTokens == 0 &&
                WarpRows % 16 == 0 && WarpTokens % 8 == 0 && Stages >= 2);
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpRows = WarpRows;
  static constexpr int kWarpTokens = WarpTokens;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kConsumerWarps = (RowTile / WarpRows) * (TokenTile / WarpTokens);
  static constexpr int kWarps = 1 + kConsumerWarps;
  static constexpr std::uint32_t kWeightTileBytes = static_cast<std::uint32_t>(RowTile) * KTile * 2;
  static constexpr std::uint32_t kActivationTileBytes = static_cast<std::uint32_t>(TokenTile) * KTile * 2;
  static constexpr std::uint32_t kSharedBytes =
      static_cast<std::uint32_t>(Stages) * (kWeightTileBytes + kActivationTileBytes + 16);
  static constexpr Bf16Kind kKind = Bf16Kind::TmaMma;
};

// A schedule compiled for one K; StaticTokens is the SIMT token group (0
// otherwise) and ExactTokens says whether T must equal it.
template <typename Schedule, int StaticK, int StaticTokens, bool ExactTokens>
struct Bf16ScheduleInstance {
  using ScheduleType = Schedule;
  static constexpr int kStaticK = StaticK;
  static constexpr int kStaticTokens = StaticTokens;
  static constexpr bool kExactTokens = ExactTokens;

  static constexpr Bf16LaunchShape shape() {
    Bf16LaunchShape s;
    s.kind = Schedule::kKind;
    s.static_k = StaticK;
    s.exact_tokens = ExactTokens;
    if constexpr (Schedule::kKind == Bf16Kind::Gemv || Schedule::kKind == Bf16Kind::Simt) {
      s.threads = 32 * Schedule::kWarps;
      s.row_tile = Schedule::kRowsPerBlock;
      s.token_tile = Schedule::kKind == Bf16Kind::Gemv ? 1 : StaticTokens;
    } else {
      s.threads = 32 * Schedule::kWarps;
      s.row_tile = Schedule::kRowTile;
      s.token_tile = Schedule::kTokenTile;
      s.k_tile = Schedule::kKTile;
      s.shared_bytes = Schedule::kSharedBytes;
    }
    return s;
  }
};

}  // namespace ops::detail
