#pragma once
// Device pieces of the split-partial context-query attention of the draft
// heads (32 query heads over 8 KV heads, head dimension 128, T <= 16 rows):
// the anchor, valid rows and context count of a batch row, shared by the
// tensor-core partial kernel (context_query_tc_kernel.cuh), and the merge of
// the split partials: one block per (query head, row, batch row), one thread
// per dimension. Included only by the context-query launcher.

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

__device__ __forceinline__ Anchor anchor_of(const ContextQueryRun& r, int b) {
  if (r.policy == ContextQueryPolicy::SlidingWindow) {
    const std::int64_t p0 =
        reinterpret_cast<const std::int32_t*>(r.positions)[static_cast<std::int64_t>(b) * r.rows];
    return {p0, p0 >= 0 && p0 <= r.max_context};
  }
  const std::int64_t l = reinterpret_cast<const std::int32_t*>(r.context_lengths)[b];
  return {l, l >= 0 && l <= r.context_capacity};
}

__device__ __forceinline__ int valid_rows(const ContextQueryRun& r, int b) {
  const std::int32_t v = reinterpret_cast<const std::int32_t*>(r.valid_columns)[b];
  return v < 0 ? 0 : (v > r.rows ? r.rows : v);
}

__device__ __forceinline__ std::int64_t context_count(const ContextQueryRun& r, std::int64_t anchor) {
  return r.policy == ContextQueryPolicy::SlidingWindow ? (anchor < r.max_lookback ? anchor : r.max_lookback)
                                                       : anchor;
}

// The merge of the draft context's split partials: grid (32 query heads, T,
// B), one thread per dimension.
__global__ void context_query_reduce_kernel(ContextQueryRun r) {
  const int head = blockIdx.x, t = blockIdx.y, b = blockIdx.z, d = threadIdx.x;
  if (d >= kDim) return;
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(r.out) +
                     ((static_cast<std::int64_t>(b) * r.rows + t) * kQHeads + head) * kDim;
  const Anchor a = anchor_of(r, b);
  if (!a.valid || t >= valid_rows(r, b)) {
    o[d] = 0;
    return;
  }
  std::int64_t active = 1;
  if (r.policy == ContextQueryPolicy::SlidingWindow) {
    const std::int64_t c = context_count(r, a.value);
    const std::int64_t tiles = (c + 31) / 32;
    active = c < 1 ? 1 : (tiles < r.splits ? tiles : r.splits);
  } else {
    const std::int64_t tiles = (a.value + r.kv_tile - 1) / r.kv_tile;
    active = a.value == 0 ? 1 : (tiles < r.splits ? tiles : r.splits);
  }
  const auto* mx = reinterpret_cast<const float*>(r.partial_max);
  const auto* sm = reinterpret_cast<const float*>(r.partial_sum);
  auto stat = [&](std::int64_t s) {
    return ((static_cast<std::int64_t>(b) * r.splits + s) * r.rows + t) * kQHeads + head;
  };
  float big = -INFINITY;
  for (std::int64_t s = 0; s < active; ++s) big = fmaxf(big, mx[stat(s)]);
  auto weight = [&](std::int64_t s) { return mx[stat(s)] == -INFINITY ? 0.0f : expf(mx[stat(s)] - big); };
  float total = 0.0f;
  for (std::int64_t s = 0; s < active; ++s) total += weight(s) * sm[stat(s)];
  float sum = 0.0f;
  for (std::int64_t s = 0; s < active; ++s) {
    const float w = weight(s);
    if (w == 0.0f) continue;
    const float acc =
        r.bf16_partials
            ? drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(r.partial_acc)[stat(s) * kDim + d])
            : reinterpret_cast<const float*>(r.partial_acc)[stat(s) * kDim + d];
    sum += w * acc;
  }
  o[d] = drelix::float_to_bf16(total > 0.0f ? sum / total : 0.0f);
}

// The merge of the sliding window's split partials (FP32 accumulators): one
// warp per (query row, query head) item, HeadsPerBlock warps per block (4
// for a 2048 window, 1 for 4096), grid (32 T / HeadsPerBlock, 1, B). Lane s
// holds split s (a plan has at most 32): the maximum and the weighted sum
// L = sum of w_s l_s are butterflies over the warp, the weights go through
// shared memory, and lane j merges dimensions j, j + 32, j + 64, j + 96.
template <int HeadsPerBlock>
__global__ void __launch_bounds__(32 * HeadsPerBlock)
    sliding_window_attention_reduce_kernel(ContextQueryRun r) {
  __shared__ float weights[HeadsPerBlock][32];
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int item = static_cast<int>(blockIdx.x) * HeadsPerBlock + warp;
  const int head = item & (kQHeads - 1), t = item >> 5, b = static_cast<int>(blockIdx.z);
  if (t >= r.rows) return;  // warp-uniform
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(r.out) +
                     ((static_cast<std::int64_t>(b) * r.rows + t) * kQHeads + head) * kDim;
  const Anchor a = anchor_of(r, b);
  if (!a.valid || t >= valid_rows(r, b)) {
#pragma unroll
    for (int j = 0; j < 4; ++j) o[lane + 32 * j] = 0;
    return;
  }
  const std::int64_t c = context_count(r, a.value);
  const std::int64_t tiles = (c + 31) / 32;
  const int active = c < 1 ? 1 : static_cast<int>(tiles < r.splits ? tiles : r.splits);
  const auto stat = [&](std::int64_t s) {
    return ((static_cast<std::int64_t>(b) * r.splits + s) * r.rows + t) * kQHeads + head;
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
