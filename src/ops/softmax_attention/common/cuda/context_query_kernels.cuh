#pragma once
// Device pieces of the split-partial context-query attention of the draft
// heads (32 query heads over 8 KV heads, head dimension 128, T <= 16 rows):
// the anchor, valid rows and context count of a batch row, shared by the
// tensor-core partial kernel (context_query_tc_kernel.cuh), and the merges
// of the split partials. Included only by the context-query launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/warp.cuh"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/softmax_attention/common/context_query.h"

namespace ops::kernel::context_query {

inline constexpr int kDim = 128;
inline constexpr int kQHeads = 32;
inline constexpr int kKvHeads = 8;
inline constexpr float kLog2e = 1.44269502f;

using detail::ContextQueryPolicy;
using detail::ContextQueryRun;

struct Anchor {
  std::int64_t value;
  bool valid;
};

// The anchor of batch row b: the first row's position (sliding window, T
// rows per batch row) or the context length.
template <bool kSliding, int T>
__device__ __forceinline__ Anchor anchor_of(const ContextQueryRun& r, int b) {
  if constexpr (kSliding) {
    const std::int64_t p0 =
        reinterpret_cast<const std::int32_t*>(r.positions)[static_cast<std::int64_t>(b) * T];
    return {p0, p0 >= 0 && p0 <= r.max_context};
  }
  const std::int64_t l = reinterpret_cast<const std::int32_t*>(r.context_lengths)[b];
  return {l, l >= 0 && l <= r.context_capacity};
}

template <int T>
__device__ __forceinline__ int valid_rows(const ContextQueryRun& r, int b) {
  const std::int32_t v = reinterpret_cast<const std::int32_t*>(r.valid_columns)[b];
  return v < 0 ? 0 : (v > T ? T : v);
}

template <bool kSliding>
__device__ __forceinline__ std::int64_t context_count(const ContextQueryRun& r, std::int64_t anchor) {
  if constexpr (kSliding) return anchor < r.max_lookback ? anchor : r.max_lookback;
  return anchor;
}

// The number of splits that wrote partials for a batch row with anchor
// `anchor` (at least 1: the last split carries the block's own rows).
template <bool kSliding, int kKvTile>
__device__ __forceinline__ std::int64_t active_splits(const ContextQueryRun& r, std::int64_t anchor) {
  const std::int64_t c = context_count<kSliding>(r, anchor);
  const std::int64_t tiles = (c + kKvTile - 1) / kKvTile;
  return c < 1 ? 1 : (tiles < r.splits ? tiles : r.splits);
}

// The weight of a split with maximum m in a merge whose maximum is `big`; a
// split that saw no admitted key weighs 0.
__device__ __forceinline__ float split_weight(float m, float big) {
  return m == -INFINITY ? 0.0f : expf(m - big);
}

// Combines the 128 threads' values by halving (64, 32, .., 1), a barrier
// after each level; every thread gets the result.
template <typename Combine>
__device__ __forceinline__ float block_tree_128(float* reduce, float value, Combine combine) {
  const int tid = static_cast<int>(threadIdx.x);
  reduce[tid] = value;
  __syncthreads();
#pragma unroll
  for (int stride = kDim / 2; stride > 0; stride >>= 1) {
    if (tid < stride) reduce[tid] = combine(reduce[tid], reduce[tid + stride]);
    __syncthreads();
  }
  const float result = reduce[0];
  __syncthreads();  // the array is reused by the next tree
  return result;
}

// The merge of the draft context's split partials: grid (32 query heads, T,
// B), 128 threads. The threads stride over the splits for the maximum and
// the weighted sum L = sum of w_s l_s, each reduced by a tree in shared
// memory; then thread d merges dimension d over every split in order.
// BF16 accumulators; T rows, kKvTile the split tile of the partials.
template <int T, int kKvTile>
__device__ __forceinline__ void context_query_reduce_body(const ContextQueryRun& r) {
  __shared__ float reduce[kDim];
  const int head = static_cast<int>(blockIdx.x), t = static_cast<int>(blockIdx.y);
  const int b = static_cast<int>(blockIdx.z), tid = static_cast<int>(threadIdx.x);
  if (head >= kQHeads || t >= T) return;  // block-uniform
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(r.out) +
                     ((static_cast<std::int64_t>(b) * T + t) * kQHeads + head) * kDim;
  const Anchor a = anchor_of<false, T>(r, b);
  if (!a.valid || t >= valid_rows<T>(r, b)) {  // block-uniform
    o[tid] = 0;
    return;
  }
  const std::int64_t active = active_splits<false, kKvTile>(r, a.value);
  const auto* mx = reinterpret_cast<const float*>(r.partial_max);
  const auto* sm = reinterpret_cast<const float*>(r.partial_sum);
  auto stat = [&](std::int64_t s) {
    return ((static_cast<std::int64_t>(b) * r.splits + s) * T + t) * kQHeads + head;
  };
  float m = -INFINITY;
  for (std::int64_t s = tid; s < active; s += kDim) m = fmaxf(m, mx[stat(s)]);
  const float big = block_tree_128(reduce, m, [](float x, float y) { return fmaxf(x, y); });
  float part = 0.0f;
  for (std::int64_t s = tid; s < active; s += kDim)
    part = fmaf(split_weight(mx[stat(s)], big), sm[stat(s)], part);
  const float total = block_tree_128(reduce, part, [](float x, float y) { return x + y; });
  float sum = 0.0f;
  for (std::int64_t s = 0; s < active; ++s) {
    const float w = split_weight(mx[stat(s)], big);
    if (w == 0.0f) continue;
    const float acc =
        drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(r.partial_acc)[stat(s) * kDim + tid]);
    sum = fmaf(w, acc, sum);
  }
  o[tid] = drelix::float_to_bf16(total > 0.0f ? sum / total : 0.0f);
}

template <int T, int kKvTile>
__global__ void __launch_bounds__(kDim) context_attention_reduce_kernel(ContextQueryRun r) {
  context_query_reduce_body<T, kKvTile>(r);
}

// The merge of the sliding window's split partials (FP32 accumulators): one
// warp per (query row, query head) item, HeadsPerBlock warps per block (4
// for a 2048 window, 1 for 4096), grid (32 T / HeadsPerBlock, 1, B). Lane s
// holds split s (a plan has at most 32): the maximum and the weighted sum
// L = sum of w_s l_s are butterflies over the warp, the weights go through
// shared memory, and lane j merges dimensions j, j + 32, j + 64, j + 96.
template <int T, int kKvTile, int HeadsPerBlock>
__global__ void __launch_bounds__(32 * HeadsPerBlock)
    sliding_window_attention_reduce_kernel(ContextQueryRun r) {
  __shared__ float weights[HeadsPerBlock][32];
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int item = static_cast<int>(blockIdx.x) * HeadsPerBlock + warp;
  const int head = item & (kQHeads - 1), t = item >> 5, b = static_cast<int>(blockIdx.z);
  if (t >= T) return;  // warp-uniform
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(r.out) +
                     ((static_cast<std::int64_t>(b) * T + t) * kQHeads + head) * kDim;
  const Anchor a = anchor_of<true, T>(r, b);
  if (!a.valid || t >= valid_rows<T>(r, b)) {
#pragma unroll
    for (int j = 0; j < 4; ++j) o[lane + 32 * j] = 0;
    return;
  }
  const int active = static_cast<int>(active_splits<true, kKvTile>(r, a.value));
  const auto stat = [&](std::int64_t s) {
    return ((static_cast<std::int64_t>(b) * r.splits + s) * T + t) * kQHeads + head;
  };
  const float m = lane < active ? reinterpret_cast<const float*>(r.partial_max)[stat(lane)] : -INFINITY;
  float big = m;
#pragma unroll
  for (int mask = 16; mask > 0; mask >>= 1) big = fmaxf(big, __shfl_xor_sync(0xffffffffu, big, mask));
  const float w = m == -INFINITY ? 0.0f : expf(m - big);
  weights[warp][lane] = w;
  float total = lane < active ? w * reinterpret_cast<const float*>(r.partial_sum)[stat(lane)] : 0.0f;
#pragma unroll
  for (int mask = 16; mask > 0; mask >>= 1) total += __shfl_xor_sync(0xffffffffu, total, mask);
  __syncwarp();
  const auto* acc = reinterpret_cast<const float*>(r.partial_acc);
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    const int d = lane + 32 * j;
    float sum = 0.0f;
    for (int s = 0; s < active; ++s) {
      if (weights[warp][s] == 0.0f) continue;
      sum += weights[warp][s] * acc[stat(s) * kDim + d];
    }
    o[d] = drelix::float_to_bf16(total > 0.0f ? sum / total : 0.0f);
  }
}

}  // namespace ops::kernel::context_query
