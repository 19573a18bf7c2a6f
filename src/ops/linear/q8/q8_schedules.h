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
