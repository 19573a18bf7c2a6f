#pragma once
// The SwiGLU policies of the Q4 kernels, each pairing gate row f with up row
// G + f (G = the output rows) inside one block tile so that one thread holds
// both sums of an output:
// - small T (16-row sliced-K tiles): tile rows 0-7 read gate rows 8b..8b+7
//   and tile rows 8-15 the matching up rows; warp 0's reduced fragments are
//   finished in place (Q8SwiGluDirectEpilogue);
// - split half pair (64-row MMA tiles, one warp row): tile rows 0-31 read
//   gate rows 32b..32b+31 and tile rows 32-63 the matching up rows, so
//   fragments m and m + 2 hold gate and up of the same outputs; the tile is
//   finished from registers, bf16(silu(gate) x up) rounded once.

#include <cuda_runtime.h>

#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/nibble_mma.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_output.cuh"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

template <int G>
struct Q4SwiGluSmallTEpilogue : Q8SwiGluDirectEpilogue<G> {
  static constexpr bool kMapsRows = true;
  __device__ __forceinline__ int weight_row(int block, int tile_row) const {
    return 8 * block + tile_row % 8 + (tile_row >= 8 ? G : 0);
  }
};

template <int G>
struct Q4SwiGluHalfPairEpilogue {
  static constexpr bool kMapsRows = true;
  static constexpr bool kFinishesTiles = true;

  __device__ __forceinline__ int weight_row(int block, int tile_row) const {
    return 32 * block + tile_row % 32 + (tile_row >= 32 ? G : 0);
  }

  template <typename Schedule, bool Complete, int MT, int NT>
  __device__ __forceinline__ void finish_tile(const float (&acc)[MT][NT][4], const LinearBf16Output& output,
                                              const NibbleMmaTile& tile) const {
    static_assert(MT == 4 && Schedule::kShape.row_tile == 64 && Schedule::kShape.warp_rows == 64,
                  "one warp row holds the gate and up fragments of 32 outputs");
    const int base = tile.row0 / 2;
    // The gate fragments' rows (m < 2) are the outputs; the up fragments
    // sit 32 rows below them.
    for_each_mma_accumulator<2, NT>(tile.lane, [&](int m, int j, int e, int tile_row, int tile_token) {
      const int row = base + tile_row;
      const int token = tile.token0 + tile.warp_token + tile_token;
      if (!Complete && (row >= G || token >= tile.tokens)) return;
      output.store(row, tile.offset + token, silu(acc[m][j][e]) * acc[m + 2][j][e]);
    });
  }
};

}  // namespace ops::detail
