#pragma once
// Device code of the merges of the small-T split partials over the
// compressed paged caches, 256 threads a block, with their active-split
// rule (the partial pass's). The fp8 merge: grid (Hq, 256 / kDims,
// batch x rows), kDims head dimensions a block (64 with 16 heads, 256 with
// 24). The nvfp4 and k8v4 merges: grid (Hq, batch x rows), the whole row a
// block, rotated back by warp 0 with the shuffle form of the Hadamard
// rotation. Included only by the small-T launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/warp.cuh"
#include "ops/softmax_attention/causal_split_rules.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::causal_cache {

// Dimension d of the merged row: the weighted accumulators of the active
// splits in increasing order, skipping zero weights (their accumulators are
// not read).
__device__ __forceinline__ float merge_dimension(int active, const float* acc, std::int64_t acc0,
                                                 std::int64_t acc_stride, const float* weights) {
  float sum = 0.0f;
#pragma unroll 8
  for (int s = 0; s < active; ++s) {
    const float w = weights[s];
    if (w == 0.0f) continue;
    sum = fmaf(acc[acc0 + s * acc_stride], w, sum);
  }
  return sum;
}

// The rows of one merge block: sequence z, row t of the launch, the output
// row, and the active split count from the last valid row (false: the row
// is past the valid count, a zero row).
template <int Hq, bool Batched, bool RowLimit, bool RowOffset>
struct MergeRow {
  int z = 0, t = 0, active = 0;
  std::int64_t out_row = 0;
  // The first split's statistic of this row and head, and the splits' stride.
  std::int64_t stat0 = 0, stride = 0;

  __device__ bool locate(const detail::CausalSmallTArgs& a, int rows, int splits, int head, int index) {
    z = Batched ? index / rows : 0;
    t = Batched ? index % rows : index;
    stat0 = (static_cast<std::int64_t>(z) * splits * rows + t) * Hq + head;
    stride = static_cast<std::int64_t>(rows) * Hq;
    const std::int64_t row_begin = RowOffset ? a.row_begin : 0;
    const std::int64_t r0 = (Batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + row_begin;
    out_row = r0 + t;
    int n = rows;  // rows through the last valid one
    if constexpr (RowLimit) {
      const std::int64_t v = reinterpret_cast<const std::int32_t*>(a.valid_columns)[z];
      if (row_begin + t >= v) return false;
      n = static_cast<int>(split_rules::clamp64(v - row_begin, 1, rows));
    }
    const std::int64_t p = reinterpret_cast<const std::int32_t*>(a.positions)[r0 + n - 1];
    active = split_rules::quantized_active_splits(Hq, p + 1, rows, splits);
    return true;
  }

  // The splits' weights into `weights`; returns their total.
  __device__ float split_weights(const detail::CausalSmallTArgs& a, float* weights, float* warp_values,
                                 float* scalars) const {
    return small_t::merge_weights(active, reinterpret_cast<const float*>(a.partial_max),
                                  reinterpret_cast<const float*>(a.partial_sum), stat0, stride, weights,
                                  warp_values, scalars);
  }

  // Dimension `d` of the row, its splits weighted.
  __device__ float merged(const detail::CausalSmallTArgs& a, int d, const float* weights) const {
    return merge_dimension(active, reinterpret_cast<const float*>(a.partial_acc), stat0 * 256 + d, stride * 256,
                           weights);
  }
};

// The fp8 merge of rows x heads into BF16, kDims dimensions a block.
template <int Hq, bool Batched, bool RowLimit, bool RowOffset>
__global__ void __launch_bounds__(256)
    causal_attention_small_t_fp8_reduce_output_kernel(int rows, int splits, detail::CausalSmallTArgs a) {
  constexpr int kDims = Hq == 16 ? 64 : 256;
  __shared__ float weights[256];
  __shared__ float warp_values[8];
  __shared__ float scalars[2];
  const int head = blockIdx.x, tid = threadIdx.x;
  MergeRow<Hq, Batched, RowLimit, RowOffset> row;
  const int index = static_cast<int>(blockIdx.z);
  if (head >= Hq || (Batched ? index >= rows * a.batch : index >= rows)) return;
  const bool valid = row.locate(a, rows, splits, head, index);
  const int d = static_cast<int>(blockIdx.y) * kDims + tid;
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(a.out) + (row.out_row * Hq + head) * 256;
  if (!valid) {
    if (tid < kDims) o[d] = 0;
    return;
  }
  const float total = row.split_weights(a, weights, warp_values, scalars);
  if (tid >= kDims) return;
  const float sum = row.merged(a, d, weights);
  o[d] = drelix::float_to_bf16(total > 0.0f ? sum / total : 0.0f);
}

// The nvfp4 and k8v4 merge: thread d merges dimension d, and warp 0 rotates
// the normalised row back (lane l: dimensions l + 32k) before the store.
template <int Hq, bool Batched, bool RowLimit, bool RowOffset>
__device__ __forceinline__ void merge_rotated_row(int rows, int splits, const detail::CausalSmallTArgs& a) {
  __shared__ float weights[256];
  __shared__ float warp_values[8];
  __shared__ float scalars[2];
  __shared__ float normalized[256];
  const int head = blockIdx.x, tid = threadIdx.x;
  MergeRow<Hq, Batched, RowLimit, RowOffset> row;
  const int index = static_cast<int>(blockIdx.y);
  if (head >= Hq || (Batched ? index >= rows * a.batch : index >= rows)) return;
  const bool valid = row.locate(a, rows, splits, head, index);
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(a.out) + (row.out_row * Hq + head) * 256;
  if (!valid) {
    o[tid] = 0;
    return;
  }
  const float total = row.split_weights(a, weights, warp_values, scalars);
  const float sum = row.merged(a, tid, weights);
  normalized[tid] = total > 0.0f ? sum / total : 0.0f;
  __syncthreads();
  if (tid >= 32) return;
  float x[8];
#pragma unroll
  for (int k = 0; k < 8; ++k) x[k] = normalized[tid + 32 * k];
  small_t::warp_hadamard256(x);
#pragma unroll
  for (int k = 0; k < 8; ++k) o[tid + 32 * k] = drelix::float_to_bf16(x[k]);
}

template <int Hq, bool Batched, bool RowLimit, bool RowOffset>
__global__ void __launch_bounds__(256)
    causal_attention_small_t_nvfp4_reduce_output_kernel(int rows, int splits, detail::CausalSmallTArgs a) {
  merge_rotated_row<Hq, Batched, RowLimit, RowOffset>(rows, splits, a);
}

template <int Hq, bool Batched, bool RowLimit, bool RowOffset>
__global__ void __launch_bounds__(256)
    causal_attention_small_t_k8v4_reduce_output_kernel(int rows, int splits, detail::CausalSmallTArgs a) {
  merge_rotated_row<Hq, Batched, RowLimit, RowOffset>(rows, splits, a);
}

}  // namespace ops::kernel::causal_cache
