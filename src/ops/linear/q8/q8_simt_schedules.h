#pragma once
// Compile-time schedules of the Q8 GEMV (one token, one warp per row, static
// K) and SIMT (a few rows and tokens per 256-thread block, codes staged
// through shared memory) kernels, and the shape the host plans read.

#include <cstdint>

namespace ops::detail {

enum class Q8SimtKind : std::uint8_t { Gemv, Simt };

struct Q8SimtShape {
  Q8SimtKind kind = Q8SimtKind::Gemv;
  std::int32_t row_tile = 0;
  std::int32_t token_tile = 0;
  std::int32_t warps_per_row = 1;   // SIMT
  std::int32_t codes_per_lane = 0;  // SIMT
  std::int32_t static_k = 0;        // GEMV
  std::int32_t threads = 0;
};

// Rows per block (one warp each), tokens (1), minimum blocks per
// multiprocessor, static K, unroll of the K loop in 256-element steps.
template <int RowTile, int TokenTile, int MinBlocks, int StaticK, int Unroll>
struct Q8A16GemvSchedule {
  static_assert(TokenTile == 1 && StaticK % 256 == 0);
  static constexpr int kRowTile = RowTile;
  static constexpr int kMinBlocks = MinBlocks;
  static constexpr int kStaticK = StaticK;
  static constexpr int kUnroll = Unroll;
  static constexpr Q8SimtShape shape() { return {Q8SimtKind::Gemv, RowTile, 1, 1, 0, StaticK, 32 * RowTile}; }
};

// Rows per block, tokens per block, warps splitting a row's K (rows x warps
// = 8), codes per lane per chunk, stages (2), code copy policy (1), and two
// further values (1, false).
template <int RowTile, int TokenTile, int WarpsPerRow, int CodesPerLane, int Stages, int WeightCache, int V7,
          bool V8>
struct Q8A16SimtSchedule {
  static_assert(RowTile * WarpsPerRow == 8 && Stages == 2 && CodesPerLane % 8 == 0);
  static constexpr int kRowTile = RowTile;
  static constexpr int kTokenTile = TokenTile;
  static constexpr int kWarpsPerRow = WarpsPerRow;
  static constexpr int kCodesPerLane = CodesPerLane;
  static constexpr int kWeightCache = WeightCache;
  static constexpr Q8SimtShape shape() {
    return {Q8SimtKind::Simt, RowTile, TokenTile, WarpsPerRow, CodesPerLane, 0, 256};
  }
};

}  // namespace ops::detail
