#pragma once
// Compile-time schedule of the Q8 sliced-K tensor-core kernels and the
// quantities derived from it (threads, K chunk, shared bytes and whether
// they live in static or dynamic shared memory). Read by host plans and
// device code alike.

#include <cstdint>

namespace ops::detail {

// Token tile (multiple of 8), warps (4, 8, 16), stages (1, 2), minimum
// blocks per multiprocessor, scale access (0: read through the read-only
// cache, 1: staged in shared memory), activation and weight copy policies,
// activation staging (0, 1: whole tile with zero fill; 2: valid tokens
// only), static K (0: from the operands), tokens per block, exact tokens.
template <int TokenTile, int Warps, int Stages, int MinBlocks, int ScaleAccess, int ActivationCache,
          int WeightCache, int ActivationStage, int StaticK, int TokensPerBlock, bool ExactTokens>
struct Q8A16SlicedKMmaSchedule {
  static_assert(TokenTile % 8 == 0 && TokenTile >= 8 && TokenTile <= 88);
  static_assert(Warps == 4 || Warps == 8 || Warps == 16);
  static_assert(Stages == 1 || Stages == 2);
  static_assert(TokensPerBlock >= 1 && TokensPerBlock <= TokenTile);
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kWarps = Warps;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kScaleAccess = ScaleAccess;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr int kActivationStage = ActivationStage;
  static constexpr int kStaticK = StaticK;
  static constexpr int kTokensPerBlock = TokensPerBlock;
  static constexpr bool kExactTokens = ExactTokens;
  static constexpr int kThreads = 32 * Warps;
  static constexpr int kChunk = 64 * Warps;
  static constexpr std::uint32_t kCodeBytes = 1024u * Warps;
  static constexpr std::uint32_t kActivationBytes = 128u * TokenTile * Warps;
  static constexpr std::uint32_t kScaleBytes = ScaleAccess == 1 ? 64u * Warps : 0u;
  static constexpr std::uint32_t kStageBytes = kCodeBytes + kActivationBytes + kScaleBytes;
  static constexpr std::uint32_t kSharedBytes = Stages * kStageBytes;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
  static_assert(kStaticK % kChunk == 0, "a static K is whole chunks");
};

// What the host plan needs of a schedule.
struct Q8SlicedKShape {
  std::int32_t threads = 0;
  std::int32_t chunk = 0;
  std::int32_t static_k = 0;
  std::int32_t tokens_per_block = 0;
  bool exact_tokens = false;
  std::uint32_t shared_bytes = 0;

  template <typename Schedule>
  static constexpr Q8SlicedKShape of() {
    return {Schedule::kThreads,        Schedule::kChunk,       Schedule::kStaticK,
            Schedule::kTokensPerBlock, Schedule::kExactTokens, Schedule::kSharedBytes};
  }
};

}  // namespace ops::detail

namespace ops::detail {

// Row tile, token tile (also the slicing unit), K tile (64, 128), warp rows,
// warp tokens, activation stages (2 with K tile 64, 1 with 128), minimum
// blocks, fragment pipeline (1), activation, weight and auxiliary copy
// policies, guarded only (never the complete-tiles variant).
template <int RowTile, int TokenTile, int KTile, int WarpRows, int WarpTokens, int Stages, int MinBlocks,
          int FragmentPipeline, int ActivationCache, int WeightCache, int AuxCache, bool GuardedOnly>
struct Q8A16MmaSchedule {
  static_assert(RowTile % WarpRows == 0 && TokenTile % WarpTokens == 0 && WarpRows % 16 == 0 &&
                WarpTokens % 8 == 0 && (KTile == 64 || KTile == 128) && (Stages == 1 || Stages == 2));
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kKTile = KTile;
  static constexpr int kWarpRows = WarpRows;
  static constexpr int kWarpTokens = WarpTokens;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr bool kGuardedOnly = GuardedOnly;
  static constexpr int kWarps = (RowTile / WarpRows) * (TokenTile / WarpTokens);
  static constexpr int kThreads = 32 * kWarps;
  static constexpr std::uint32_t kWeightTileBytes = 2u * RowTile * KTile;
  static constexpr std::uint32_t kActivationTileBytes = 2u * TokenTile * KTile;
  static constexpr std::uint32_t kCodeTileBytes = 1u * RowTile * KTile;
  static constexpr std::uint32_t kSharedBytes =
      kWeightTileBytes + Stages * kActivationTileBytes + kCodeTileBytes + 16u * RowTile;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
};

struct Q8MmaShape {
  std::int32_t row_tile = 0;
  std::int32_t token_tile = 0;
  std::int32_t k_tile = 0;
  std::int32_t threads = 0;
  std::uint32_t shared_bytes = 0;
  bool guarded_only = false;

  template <typename Schedule>
  static constexpr Q8MmaShape of() {
    return {Schedule::kRowTile, Schedule::kTokenTile,   Schedule::kKTile,
            Schedule::kThreads, Schedule::kSharedBytes, Schedule::kGuardedOnly};
  }
};

}  // namespace ops::detail

namespace ops::detail {

// Token tile (the slicing unit), K slices (warps of a group), token groups,
// stages, minimum blocks, static K (0: from the operands), activation and
// weight copy policies, tiled tokens (several token tiles per grid), fixed K
// (the kernel uses the static K).
template <int TokenTile, int KSlices, int TokenGroups, int Stages, int MinBlocks, int StaticK,
          int ActivationCache, int WeightCache, bool TiledTokens, bool FixedK>
struct Q8A16GroupedSlicedKMmaSchedule {
  static_assert(TokenTile % TokenGroups == 0 && TokenTile / TokenGroups % 8 == 0);
  static_assert((KSlices == 2 || KSlices == 4 || KSlices == 8) && (Stages == 1 || Stages == 2));
  static_assert(!FixedK || StaticK > 0);
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kKSlices = KSlices;
  static constexpr int kTokenGroups = TokenGroups;
  static constexpr int kGroupTokens = TokenTile / TokenGroups;
  static constexpr int kStages = Stages;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kStaticK = StaticK;
  static constexpr int kActivationCache = ActivationCache;
  static constexpr int kWeightCache = WeightCache;
  static constexpr bool kTiledTokens = TiledTokens;
  static constexpr bool kFixedK = FixedK;
  static constexpr int kThreads = 32 * KSlices * TokenGroups;
  static constexpr int kChunk = 64 * KSlices;
  static constexpr std::uint32_t kCodeBytes = 1024u * KSlices;
  static constexpr std::uint32_t kStageBytes = KSlices * (1024u + 128u * TokenTile);
  static constexpr std::uint32_t kSharedBytes = Stages * kStageBytes;
  static constexpr bool kDynamicShared = kSharedBytes > 49152u;
};

struct Q8GroupedShape {
  std::int32_t token_tile = 0;
  std::int32_t chunk = 0;
  std::int32_t threads = 0;
  std::int32_t static_k = 0;
  bool tiled_tokens = false;
  bool fixed_k = false;
  std::uint32_t shared_bytes = 0;

  template <typename Schedule>
  static constexpr Q8GroupedShape of() {
    return {Schedule::kTokenTile,   Schedule::kChunk,  Schedule::kThreads,    Schedule::kStaticK,
            Schedule::kTiledTokens, Schedule::kFixedK, Schedule::kSharedBytes};
  }
};

}  // namespace ops::detail
