#pragma once
// Paired row mapping of the Q8 sliced-K kernel for fused forms that combine
// rows G apart (gate and up rows of a SwiGLU weight, key and value rows of a
// concatenated pair): a block's 16 tile rows are rows 8b..8b+7 (tile rows
// 0..7) and G + 8b..G + 8b + 7 (tile rows 8..15), so a block covers 8 row
// pairs and the launch's 16-row grid covers N = 2G rows.

#include <cuda_runtime.h>

#include "ops/linear/q8/q8_sliced_k_launch.cuh"

namespace ops::detail {

template <int G>
struct Q8PairedRows {
  __device__ __forceinline__ int weight_row(int block_row_base, int i) const {
    const int base = block_row_base / 2;  // 8 b
    return i < 8 ? base + i : G + base + (i - 8);
  }
};
template <int G>
inline constexpr bool kQ8PairedRows<Q8PairedRows<G>> = true;

}  // namespace ops::detail
