#pragma once
// Compile-time schedules of the Q4, Q5 and Q6 linear kernels (the grouped
// nibble formats: a plane of 4-bit low codes, for Q5 and Q6 a plane of one
// or two high bits per element, one FP16 scale per 64 elements) and the
// shapes a host plan reads from them. Template arguments are positional, in
// the order of the route tables; Cache positions take the values of
// `ops::Cache`. Read by host plans and device code alike.

#include <cstdint>

namespace ops::detail {

enum class NibbleFamily : std::uint8_t { Q4, Q5, Q6 };

// High bits per element of a family: the code is the nibble with these bits
// above it, read as a two's-complement integer of 4 + high bits.
constexpr int nibble_high_bits(NibbleFamily family) {
  return family == NibbleFamily::Q4 ? 0 : family == NibbleFamily::Q5 ? 1 : 2;
}

// Which kernel a row-warp schedule compiles: the general row-warp kernel
// (nibble_simt.cuh: the Q4 run-time-K GEMV and SIMT, the Q6 SIMT; and the
// Q5 direct SIMT, whose lanes' words are fixed), the Q4 static-K GEMV, the
// Q5 GEMV or the Q5 staged SIMT.
enum class NibbleRowForm : std::uint8_t { General, Q4StaticGemv, Q5Gemv, Q5StagedSimt, Q5DirectSimt };

// Kernels that walk rows with warps: rows per block, tokens per block, warps
// per row (the K split), static K (0: from the operands), exact token count
// (the call's T must equal the tokens per block), minimum blocks, groups of
// 64 per stage of the per-warp copy ring (0: the weight is read straight
// from global memory), activations staged in shared memory (one token), the
// kernel form.
struct NibbleSimtShape {
  std::int32_t rows = 0;
  std::int32_t tokens = 0;
  std::int32_t warps = 0;
  std::int32_t static_k = 0;
  bool exact = false;
  std::int32_t min_blocks = 1;
  std::int32_t stage_groups = 0;
  bool stage_activations = false;
  NibbleRowForm form = NibbleRowForm::General;
  constexpr std::int32_t threads() const { return 32 * rows * warps; }
};

// Sliced-K tensor-core kernels: row tile (16, 32), MMA token width (a
// multiple of 8), warps (the K split: 2, 4, 8), stages (1, 2), weight and
// activation copy policies, minimum blocks, static K (0: from the
// operands), tokens per block (at most the MMA width), reduction order
// (0: warps in order, 1: pairwise).
struct NibbleSlicedKShape {
  std::int32_t row_tile = 0;
  std::int32_t mma_tokens = 0;
  std::int32_t warps = 0;
  std::int32_t stages = 0;
  std::int32_t weight_cache = 0;
  std::int32_t activation_cache = 0;
  std::int32_t min_blocks = 1;
  std::int32_t static_k = 0;
  std::int32_t token_tile = 0;
  std::int32_t reduction = 0;
  constexpr std::int32_t threads() const { return 32 * warps; }
};

// Whole-K tensor-core kernels: row tile, token tile, K tile (64, 128), warp
// rows, warp tokens, activation stages (tiles of activations in flight),
// minimum blocks, fragment pipeline (0), weight and activation copy
// policies, scale load (1), raw stages (buffers of raw codes, high bits and
// scales: as many as the activation stages, or fewer).
struct NibbleMmaShape {
  std::int32_t row_tile = 0;
  std::int32_t token_tile = 0;
  std::int32_t k_tile = 0;
  std::int32_t warp_rows = 0;
  std::int32_t warp_tokens = 0;
  std::int32_t stages = 0;
  std::int32_t min_blocks = 1;
  std::int32_t weight_cache = 0;
  std::int32_t activation_cache = 0;
  std::int32_t raw_stages = 0;
  constexpr std::int32_t threads() const { return 32 * (row_tile / warp_rows) * (token_tile / warp_tokens); }
  // One activation buffer; one raw buffer: codes, high bits and the tile's
  // scales (4 bytes per row).
  constexpr std::uint32_t activation_bytes() const {
    return static_cast<std::uint32_t>(token_tile * k_tile * 2);
  }
  constexpr std::uint32_t raw_bytes(int high_bits) const {
    return static_cast<std::uint32_t>(row_tile * k_tile / 2 + row_tile * k_tile * high_bits / 8 +
                                      row_tile * 4);
  }
  // The decoded BF16 weight tile, the activation buffers, the raw buffers.
  constexpr std::uint32_t shared_bytes(int high_bits) const {
    return static_cast<std::uint32_t>(row_tile * k_tile * 2) + stages * activation_bytes() +
           raw_stages * raw_bytes(high_bits);
  }
};

// Q4: GEMV <rows, warps per row, 16, 1, activation access, lane mapping,
// decode mode, code transfer, scale access, cache, static K in groups of 64,
// minimum blocks>. A static K with lane mapping 0 (a lane owns one code byte
// of each group) is the static-K form: one row per block of eight warps,
// each warp a range of whole groups.
template <int Rows, int WarpsPerRow, int TransferBytes, int A4, int ActivationAccess, int LaneMapping,
          int DecodeMode, int CodeTransfer, int ScaleAccess, int CachePolicy, int StaticGroups, int MinBlocks>
struct Q4A16GemvSchedule {
  static constexpr bool kStaticForm = StaticGroups != 0 && LaneMapping == 0;
  static_assert(!kStaticForm ||
                    (Rows == 1 && WarpsPerRow == 8 && StaticGroups % 8 == 0 && StaticGroups / 8 <= 16),
                "the static-K form: one row of eight warps, at most 16 groups per warp");
  static constexpr NibbleFamily kFamily = NibbleFamily::Q4;
  static constexpr NibbleRowForm kForm = kStaticForm ? NibbleRowForm::Q4StaticGemv : NibbleRowForm::General;
  static constexpr NibbleSimtShape kShape{Rows, 1,     WarpsPerRow, 64 * StaticGroups, false, MinBlocks,
                                          16,   false, kForm};
};

// Q4 SIMT <rows, tokens, warps per row, groups per stage, stages, cache,
// minimum blocks, flag>.
template <int Rows, int Tokens, int WarpsPerRow, int GroupsPerStage, int Stages, int CachePolicy,
          int MinBlocks, bool Flag>
struct Q4A16SimtSchedule {
  static constexpr NibbleFamily kFamily = NibbleFamily::Q4;
  static constexpr NibbleSimtShape kShape{Rows, Tokens, WarpsPerRow, 0, false, MinBlocks, GroupsPerStage};
};

// Q5 direct SIMT <rows, tokens, warps per row, code bytes per lane per
// 1024-element step, minimum blocks, static K, exact tokens>.
template <int Rows, int Tokens, int WarpsPerRow, int LaneBytes, int MinBlocks, int StaticK, bool Exact>
struct Q5A16DirectSimtSchedule {
  static_assert((WarpsPerRow == 2 || WarpsPerRow == 4) && LaneBytes * WarpsPerRow == 16,
                "the Q5 direct SIMT: two or four warps per row, 1024 elements per step");
  static_assert(StaticK % 1024 == 0, "a static K is whole steps");
  static constexpr NibbleFamily kFamily = NibbleFamily::Q5;
  static constexpr NibbleSimtShape kShape{
      Rows, Tokens, WarpsPerRow, StaticK, Exact, MinBlocks, 0, false, NibbleRowForm::Q5DirectSimt};
};

// Q5 GEMV <rows (one warp each), warps per row, bytes per lane per code
// transfer, stages, cache, minimum blocks, activations in shared memory,
// static K>: tiles of 1024 elements through a two-slot ring per warp.
template <int Rows, int WarpsPerRow, int TransferBytes, int Stages, int CachePolicy, int MinBlocks,
          bool SharedActivations, int StaticK>
struct Q5A16GemvSchedule {
  static_assert(Rows == 16 && WarpsPerRow == 1 && TransferBytes == 16 && Stages == 2 && SharedActivations &&
                    StaticK > 0 && StaticK % 1024 == 0,
                "the Q5 GEMV: 16 rows of one warp, 1024-element tiles, activations in shared memory");
  static constexpr NibbleFamily kFamily = NibbleFamily::Q5;
  static constexpr NibbleSimtShape kShape{Rows, 1,    WarpsPerRow,          StaticK, false, MinBlocks,
                                          16,   true, NibbleRowForm::Q5Gemv};
};

// Q5 staged SIMT <rows (one warp each), tokens, warps per row, groups per
// stage, stages, cache, minimum blocks, flag>: run-time K, the staged groups
// through a two-slot ring per warp, the rest read directly (the scalar tail).
template <int Rows, int Tokens, int WarpsPerRow, int GroupsPerStage, int Stages, int CachePolicy,
          int MinBlocks, bool Flag>
struct Q5A16SimtSchedule {
  static_assert(Rows == 8 && WarpsPerRow == 1 && GroupsPerStage == 16 && Stages == 2,
                "the Q5 staged SIMT: 8 rows of one warp, 16 groups per stage");
  static constexpr NibbleFamily kFamily = NibbleFamily::Q5;
  static constexpr NibbleSimtShape kShape{
      Rows, Tokens, WarpsPerRow, 0, false, MinBlocks, 16, false, NibbleRowForm::Q5StagedSimt};
};

// Q6 SIMT (and its one-token form) <rows, tokens, warps per row, groups per
// stage, stages, cache, minimum blocks>.
template <int Rows, int Tokens, int WarpsPerRow, int GroupsPerStage, int Stages, int CachePolicy,
          int MinBlocks>
struct Q6A16SimtSchedule {
  static constexpr NibbleFamily kFamily = NibbleFamily::Q6;
  static constexpr NibbleSimtShape kShape{Rows, Tokens, WarpsPerRow, 0, false, MinBlocks};
};

template <NibbleFamily Family, int RowTile, int MmaTokens, int Warps, int Stages, int WeightCache,
          int ActivationCache, int MinBlocks, int StaticK, int TokenTile, int Reduction>
struct NibbleSlicedKSchedule {
  static_assert(RowTile == 16 || RowTile == 32);
  static_assert(MmaTokens % 8 == 0 && TokenTile >= 1 && TokenTile <= MmaTokens);
  static_assert(Warps == 2 || Warps == 4 || Warps == 8);
  static_assert(Stages == 1 || Stages == 2);
  static_assert(StaticK % (64 * Warps) == 0, "a static K is whole steps");
  static constexpr NibbleFamily kFamily = Family;
  static constexpr NibbleSlicedKShape kShape{RowTile,         MmaTokens, Warps,   Stages,    WeightCache,
                                             ActivationCache, MinBlocks, StaticK, TokenTile, Reduction};
};

// Q4 and Q5 sliced-K <row tile, MMA tokens, warps, stages, weight cache,
// activation cache, minimum blocks, static K, tokens per block, reduction>.
template <int R, int M, int W, int S, int C1, int C2, int B, int SK, int P, int D>
using Q4A16SlicedKMmaSchedule = NibbleSlicedKSchedule<NibbleFamily::Q4, R, M, W, S, C1, C2, B, SK, P, D>;
template <int R, int M, int W, int S, int C1, int C2, int B, int SK, int P, int D>
using Q5A16SlicedKMmaSchedule = NibbleSlicedKSchedule<NibbleFamily::Q5, R, M, W, S, C1, C2, B, SK, P, D>;
// Q6 sliced-K <row tile, tokens per block (also the MMA width), warps,
// stages, weight cache, activation cache, minimum blocks>.
template <int R, int P, int W, int S, int C1, int C2, int B>
using Q6A16SlicedKMmaSchedule = NibbleSlicedKSchedule<NibbleFamily::Q6, R, P, W, S, C1, C2, B, 0, P, 0>;

template <NibbleFamily Family, int RowTile, int TokenTile, int KTile, int WarpRows, int WarpTokens,
          int Stages, int MinBlocks, int FragmentPipeline, int WeightCache, int ActivationCache,
          int ScaleLoad, int RawStages>
struct NibbleMmaSchedule {
  static_assert(RowTile % WarpRows == 0 && TokenTile % WarpTokens == 0 && WarpRows % 16 == 0 &&
                WarpTokens % 8 == 0 && (KTile == 64 || KTile == 128) && Stages >= 1 && Stages <= 3);
  static_assert(RawStages >= 1 && RawStages <= Stages, "raw buffers: one to as many as the stages");
  static constexpr NibbleFamily kFamily = Family;
  static constexpr NibbleMmaShape kShape{RowTile, TokenTile, KTile,       WarpRows,        WarpTokens,
                                         Stages,  MinBlocks, WeightCache, ActivationCache, RawStages};
  static constexpr int kThreads = 32 * (RowTile / WarpRows) * (TokenTile / WarpTokens);
};

// MMA <row tile, token tile, K tile, warp rows, warp tokens, activation
// stages, minimum blocks, fragment pipeline, weight cache, activation cache,
// scale load, raw stages>.
template <int R, int P, int KT, int WR, int WP, int S, int B, int F, int C1, int C2, int L, int RS>
using Q4A16MmaSchedule = NibbleMmaSchedule<NibbleFamily::Q4, R, P, KT, WR, WP, S, B, F, C1, C2, L, RS>;
template <int R, int P, int KT, int WR, int WP, int S, int B, int F, int C1, int C2, int L, int RS>
using Q5A16MmaSchedule = NibbleMmaSchedule<NibbleFamily::Q5, R, P, KT, WR, WP, S, B, F, C1, C2, L, RS>;
template <int R, int P, int KT, int WR, int WP, int S, int B, int F, int C1, int C2, int L, int RS>
using Q6A16MmaSchedule = NibbleMmaSchedule<NibbleFamily::Q6, R, P, KT, WR, WP, S, B, F, C1, C2, L, RS>;

}  // namespace ops::detail
