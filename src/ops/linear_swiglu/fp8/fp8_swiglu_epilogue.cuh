#pragma once
// The SwiGLU policies of the FP8 GEMV, SIMT and sliced-K kernels. With
// Fp8SwiGluRows a warp of two rows takes output row (block base / 2 + warp)
// as its gate row and the up row Half further; the sliced-K kernels pair
// tile rows r and r + 8 through SwiGluRowMajorMmaRows. Fp8SwiGluEpilogue
// gets both scaled sums of one output and stores bf16(silu(gate) x up).

#include <cuda_runtime.h>

#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

template <int PairsPerWarp, int Half>
struct Fp8SwiGluRows {
  static_assert(PairsPerWarp == 1, "one gate/up pair per warp");
  __device__ __forceinline__ int weight_row(int block_row_base, int tile_row) const {
    return block_row_base / 2 + tile_row / 2 + (tile_row % 2) * Half;
  }
};

struct Fp8SwiGluEpilogue {
  static constexpr bool kPairsRows = true;
  template <typename Output>
  __device__ __forceinline__ void apply_pair(const Output& output, int row, int token, float gate,
                                             float up) const {
    output.store(row, token, silu(gate) * up);
  }
};

}  // namespace ops::detail
