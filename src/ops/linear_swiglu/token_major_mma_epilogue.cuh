#pragma once
// The SwiGLU policies of token-major MMA kernels (tokens on the fragments'
// M axis, weight rows on N), as the FP8 A8 kernel runs them. A row tile of R
// weight rows owns the R/2 outputs from (R/2) b: its tile rows come in
// groups of 16 that alternate gate and up, group g mapping to weight rows
// (R/2) b + 16 (g / 2) .. + 15, plus N/2 for odd g. A thread's fragments
// then hold, for each of its tokens, two adjacent gate rows and the same two
// rows of the up group 16 rows further, so it forms both outputs
// bf16(silu(gate) x up) as one BF16 pair; the pairs are staged in the
// block's storage as [token][R/2 + 8] and written as 16-byte vectors of
// eight outputs.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/fp8/fp8_a8_mma.cuh"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

struct SwiGluTokenMajorMmaRows {
  int half = 0;  // N / 2
  __device__ __forceinline__ int weight_row(int block_row_base, int r) const {
    const int group = r / 16;
    return block_row_base / 2 + 16 * (group / 2) + r % 16 + (group % 2 != 0 ? half : 0);
  }
};

struct SwiGluTokenMajorMmaEpilogue {
  static constexpr bool kFinishesTokenTiles = true;

  // acc holds scaled values: token warp_token + 16 m + lane / 4 + 8 (e / 2),
  // tile row warp_row + 8 j + 2 (lane % 4) + e % 2.
  template <typename S, bool WholeTokens, int MT, int NT, typename Output>
  __device__ __forceinline__ void finish_tile(const float (&acc)[MT][NT][4], const Output& output,
                                              unsigned char* storage, const Fp8A8TokenTile& tile) const {
    constexpr int O = S::kRowTile / 2, P = O + 8, TT = S::kTokenTile;
    constexpr int kThreads = 32 * S::kWarps;
    static_assert(S::kRowTile / S::kWarpsR % 32 == 0, "a warp holds whole gate and up group pairs");
    static_assert(2u * TT * P <= S::kSharedBytes, "the staging fits the block storage");
    auto* staged = reinterpret_cast<std::uint16_t*>(storage);
    __syncthreads();  // every warp is done with the storage
#pragma unroll
    for (int m = 0; m < MT; ++m) {
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        if (j % 4 >= 2) continue;  // an up group: taken with its gate group
#pragma unroll
        for (int h = 0; h < 2; ++h) {
          const int t = tile.warp_token + 16 * m + tile.lane / 4 + 8 * h;
          const int o = tile.warp_row / 2 + 16 * (j / 4) + 8 * (j % 2) + 2 * (tile.lane % 4);
          const std::uint32_t lo = linear_round_bf16(silu(acc[m][j][2 * h]) * acc[m][j + 2][2 * h]);
          const std::uint32_t hi = linear_round_bf16(silu(acc[m][j][2 * h + 1]) * acc[m][j + 2][2 * h + 1]);
          *reinterpret_cast<std::uint32_t*>(staged + t * P + o) = lo | (hi << 16);
        }
      }
    }
    __syncthreads();
    for (int i = tile.thread; i < TT * (O / 8); i += kThreads) {
      const int t = i / (O / 8), v = i % (O / 8);
      if (!WholeTokens && t >= tile.valid) continue;
      linear_store_bf16_vector(output, tile.row0 / 2 + 8 * v, tile.tok0 + t,
                               load_vec<uint4>(staged + t * P + 8 * v));
    }
  }
};

}  // namespace ops::detail
