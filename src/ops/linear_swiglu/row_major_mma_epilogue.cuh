#pragma once
// The SwiGLU policies of the Q8 whole-K MMA kernel: a block of R weight
// rows takes R/2 gate rows (R/2) b .. and the R/2 up rows N/2 + (R/2) b ..,
// and finishes out(f, t) = bf16(up x silu(gate)) for its R/2 features from
// the accumulators. When each warp holds all R rows (warp rows = R) the
// gate fragments and the up fragments R/2 rows further are in the same
// registers; when the warps of the second warp row hold the up rows
// (warp rows = R/2) they pass them through the block's shared storage.

#include <cuda_runtime.h>

#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_a16_mma.cuh"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

template <typename S>
struct SwiGluRowMajorMmaRows {
  int half = 0;  // N / 2
  __device__ __forceinline__ int weight_row(int block_row_base, int r) const {
    constexpr int H = S::kRowTile / 2;
    const int base = block_row_base / 2;
    return r < H ? base + r : half + base + (r - H);
  }
};

struct SwiGluRowMajorMmaEpilogue {
  static constexpr bool kFinishesTiles = true;

  template <typename S, bool Complete, int MT, int NT, typename Rows>
  __device__ __forceinline__ void finish_tile(const float (&acc)[MT][NT][4], const LinearBf16Output& output,
                                              const Rows& rows, const Q8MmaTile& tile) const {
    constexpr int R = S::kRowTile, W = S::kWarpRows, TT = S::kTokenTile;
    const int features = tile.row0 / 2;
    auto store = [&](int feature, int token, float gate, float up) {
      const int f = features + feature;
      if (!Complete && (f >= rows.half || token >= tile.tok_end)) return;
      output.store(f, token, up * silu(gate));
    };
    if constexpr (R == W) {
      static_assert(MT % 2 == 0, "gate and up fragments pair up");
      for_each_mma_accumulator<MT / 2, NT>(tile.lane, [&](int m, int j, int e, int row, int column) {
        store(row, tile.tok0 + tile.warp_token + column, acc[m][j][e], acc[m + MT / 2][j][e]);
      });
    } else {
      static_assert(R == 2 * W && 4u * W * TT <= S::kSharedBytes, "up rows fit the shared storage");
      float* staged = reinterpret_cast<float*>(tile.shared);  // [W rows][TT tokens]
      __syncthreads();  // the last K tile's readers are done with the storage
      if (tile.warp_row == W) {
        for_each_mma_accumulator<MT, NT>(tile.lane, [&](int m, int j, int e, int row, int column) {
          staged[row * TT + tile.warp_token + column] = acc[m][j][e];
        });
      }
      __syncthreads();
      if (tile.warp_row == 0) {
        for_each_mma_accumulator<MT, NT>(tile.lane, [&](int m, int j, int e, int row, int column) {
          const int token = tile.warp_token + column;
          store(row, tile.tok0 + token, acc[m][j][e], staged[row * TT + token]);
        });
      }
    }
  }
};

}  // namespace ops::detail
