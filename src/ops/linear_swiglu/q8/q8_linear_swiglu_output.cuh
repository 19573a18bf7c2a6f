#pragma once
// The SwiGLU policies of the Q8 sliced-K kernel: paired rows (a block's 16
// tile rows are 8 gate rows 8b..8b+7 and the 8 up rows G + 8b.., so a block
// yields 8 output features) and the epilogue that finishes the block's
// reduced 16-row x 8-token fragments in place: a lane holding gate sums c0,
// c1 (tile row g) and up sums c2, c3 (tile row g + 8) of feature 8b + g
// stores bf16(silu(c0) x c2) and bf16(silu(c1) x c3) for its two tokens.

#include <cuda_runtime.h>

#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_a16_sliced_k_mma.cuh"
#include "ops/linear/q8/q8_paired_rows.cuh"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

template <int G>
using Q8SwiGluPairedRows = Q8PairedRows<G>;

template <int G>
struct Q8SwiGluDirectEpilogue {
  static constexpr bool kStoresFragments = true;

  template <int NT>
  __device__ __forceinline__ void store_fragment(const LinearBf16Output& output, const float (&total)[NT][4],
                                                 int block, int base, int count, int rows, int lane) const {
    const int f = 8 * block + lane / 4, q = lane % 4;
    if (f >= G || G + f >= rows) return;
#pragma unroll
    for (int j = 0; j < NT; ++j) {
      const int t = 8 * j + 2 * q;
      if (t < count) output.store(f, base + t, silu(total[j][0]) * total[j][2]);
      if (t + 1 < count) output.store(f, base + t + 1, silu(total[j][1]) * total[j][3]);
    }
  }
};

}  // namespace ops::detail
