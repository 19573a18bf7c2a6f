#pragma once
// Device code of the split-partial context-query attention of the draft
// heads (32 query heads over 8 KV heads, head dimension 128, T <= 16 rows):
// one block per (KV head, split, batch row) walks its context tiles (a ring
// window or a head-major paged context) and, on the last split, the block's
// own rows, with the online softmax per (row, head) pair: scores and FP16
// probabilities in shared memory, FP32 accumulators held by the threads.
// The merge takes one block per (query head, row, batch row), one thread per
// dimension. Included only by the context-query launcher.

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
inline constexpr int kMaxPairs = 64;  // 16 rows x 4 heads
inline constexpr int kMaxTile = 64;
inline constexpr int kThreads = 128;
inline constexpr int kPerThread = kMaxPairs * kDim / kThreads;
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

__global__ void context_query_partial_kernel(ContextQueryRun r) {
  __shared__ float weights[kMaxPairs][kMaxTile];  // scores, then FP16 probabilities (-1: skipped)
  __shared__ float stat_m[kMaxPairs], stat_l[kMaxPairs], stat_corr[kMaxPairs];
  __shared__ std::int64_t key_element[kMaxTile], key_position[kMaxTile];
  const int h = blockIdx.x, s = blockIdx.y, b = blockIdx.z;
  const int tid = threadIdx.x, threads = blockDim.x;
  const int pairs = 4 * r.rows;
  const bool sliding = r.policy == ContextQueryPolicy::SlidingWindow;
  auto* out = reinterpret_cast<std::uint16_t*>(r.out);
  auto q_index = [&](int pair) {
    return ((static_cast<std::int64_t>(b) * r.rows + pair / 4) * kQHeads + 4 * h + pair % 4) * kDim;
  };
  const int v = valid_rows(r, b);
  Anchor a{0, true};
  if (!(r.direct && sliding && v == 0)) a = anchor_of(r, b);
  // Nothing to attend: the single pass writes zero rows; split partials stay
  // unwritten and the merge writes the zeros.
  if (!a.valid || v == 0) {
    if (r.direct) {
      for (int i = tid; i < pairs * kDim; i += threads) out[q_index(i / kDim) + i % kDim] = 0;
    }
    return;
  }
  const std::int64_t c = context_count(r, a.value);
  std::int64_t lane = 0;
  const std::int32_t* table = nullptr;
  if (sliding) {
    lane = checked_device_index(reinterpret_cast<const std::int32_t*>(r.lanes)[b], r.slots, "ring lane");
  } else {
    const std::int64_t row = checked_device_index(reinterpret_cast<const std::int32_t*>(r.table_rows)[b],
                                                  r.table_height, "table row");
    table = reinterpret_cast<const std::int32_t*>(r.block_tables) + row * r.table_stride;
  }
  const std::int64_t tiles = (c + r.kv_tile - 1) / r.kv_tile;
  const std::int64_t active = c < 1 ? 1 : (tiles < r.splits ? tiles : r.splits);
  if (s >= active) return;
  const std::int64_t tile_begin = tiles * s / active;
  const std::int64_t n_ctx = tiles * (s + 1) / active - tile_begin;
  const std::int64_t n = n_ctx + (s == active - 1 ? 1 : 0);
  const auto* q = reinterpret_cast<const std::uint16_t*>(r.q);
  const auto* query_k = reinterpret_cast<const std::uint16_t*>(r.query_k);
  const auto* query_v = reinterpret_cast<const std::uint16_t*>(r.query_v);
  const auto* context_k = reinterpret_cast<const std::uint16_t*>(r.context_k);
  const auto* context_v = reinterpret_cast<const std::uint16_t*>(r.context_v);
  const auto* positions = reinterpret_cast<const std::int32_t*>(r.positions);
  for (int pair = tid; pair < pairs; pair += threads) {
    stat_m[pair] = -INFINITY;
    stat_l[pair] = 0.0f;
  }
  float o[kPerThread] = {};
  __syncthreads();
  for (std::int64_t j = 0; j < n; ++j) {
    const bool block_tile = j == n_ctx;
    const std::int64_t k0 = (tile_begin + j) * r.kv_tile;
    const std::int64_t len = block_tile ? v : (c - k0 < r.kv_tile ? c - k0 : r.kv_tile);
    for (int i = tid; i < len; i += threads) {
      if (block_tile) {
        key_element[i] = ((static_cast<std::int64_t>(b) * r.rows + i) * kKvHeads + h) * kDim;
        key_position[i] = -1;
      } else if (sliding) {
        const std::int64_t p = a.value - c + k0 + i;
        key_element[i] = ((lane * kKvHeads + h) * r.padded_capacity + (p & r.max_lookback)) * kDim;
        key_position[i] = p;
      } else {
        const std::int64_t key = k0 + i;
        const std::int64_t logical = checked_device_index(key >> 6, r.table_stride, "logical page");
        const std::int64_t page = checked_device_index(table[logical], r.physical_pages, "block-table entry");
        key_element[i] = ((h * static_cast<std::int64_t>(r.physical_pages) + page) * 64 + (key & 63)) * kDim;
        key_position[i] = key;
      }
    }
    __syncthreads();
    const std::uint16_t* keys = block_tile ? query_k : context_k;
    for (int i = tid; i < pairs * len; i += threads) {
      const int pair = static_cast<int>(i / len), col = static_cast<int>(i % len);
      const int t = pair / 4;
      float x = -INFINITY;
      const std::int64_t p = key_position[col];
      const bool admitted =
          t < v && (p < 0 || !sliding ||
                    p >= static_cast<std::int64_t>(positions[static_cast<std::int64_t>(b) * r.rows + t]) -
                             r.max_lookback);
      if (admitted) {
        float dot = 0.0f;
        const std::uint16_t* qr = q + q_index(pair);
        const std::uint16_t* kr = keys + key_element[col];
        for (int d = 0; d < kDim; ++d)
          dot = fmaf(drelix::bf16_to_float(qr[d]), drelix::bf16_to_float(kr[d]), dot);
        x = r.scale * dot;
      }
      weights[pair][col] = x;
    }
    __syncthreads();
    for (int pair = tid; pair < pairs; pair += threads) {
      if (pair / 4 >= v) continue;
      float tile_max = -INFINITY;
      for (int col = 0; col < len; ++col) tile_max = fmaxf(tile_max, weights[pair][col]);
      const float m = stat_m[pair];
      const float m_new = fmaxf(m, tile_max);
      const float corr = m == -INFINITY ? 0.0f : ex2_approx((m - m_new) * kLog2e);
      float row_sum = 0.0f;
      for (int col = 0; col < len; ++col) {
        const float x = weights[pair][col];
        if (x == -INFINITY) {
          weights[pair][col] = -1.0f;
          continue;
        }
        const float p = ex2_approx((x - m_new) * kLog2e);
        row_sum += p;
        weights[pair][col] = drelix::fp16_to_float(drelix::float_to_fp16(p));
      }
      stat_l[pair] = fmaf(stat_l[pair], corr, row_sum);
      stat_m[pair] = m_new;
      stat_corr[pair] = corr;
    }
    __syncthreads();
    for (int k = 0; k < kPerThread; ++k) {
      const int e = tid + k * threads;
      if (e >= pairs * kDim) break;
      const int pair = e / kDim, d = e % kDim;
      if (pair / 4 >= v) continue;
      float sum = o[k] * stat_corr[pair];
      for (int col = 0; col < len; ++col) {
        const float w = weights[pair][col];
        if (w < 0.0f) continue;
        const float value = block_tile
                                ? drelix::fp16_to_float(kv::fp16_value_of_bf16(query_v[key_element[col] + d]))
                                : drelix::fp16_to_float(context_v[key_element[col] + d]);
        sum = fmaf(w, value, sum);
      }
      o[k] = sum;
    }
    __syncthreads();
  }
  for (int k = 0; k < kPerThread; ++k) {
    const int e = tid + k * threads;
    if (e >= pairs * kDim) break;
    const int pair = e / kDim, d = e % kDim;
    if (r.direct) {
      const float l = stat_l[pair];
      const float inv = l > 0.0f ? 1.0f / l : 0.0f;
      out[q_index(pair) + d] = drelix::float_to_bf16(o[k] * inv);
      continue;
    }
    const std::int64_t stat =
        ((static_cast<std::int64_t>(b) * r.splits + s) * r.rows + pair / 4) * kQHeads + 4 * h + pair % 4;
    if (d == 0) {
      reinterpret_cast<float*>(r.partial_max)[stat] = stat_m[pair];
      reinterpret_cast<float*>(r.partial_sum)[stat] = stat_l[pair];
    }
    if (r.bf16_partials) {
      reinterpret_cast<std::uint16_t*>(r.partial_acc)[stat * kDim + d] = drelix::float_to_bf16(o[k]);
    } else {
      reinterpret_cast<float*>(r.partial_acc)[stat * kDim + d] = o[k];
    }
  }
}

// The merge of the split partials: grid (32 query heads, T, B), one thread
// per dimension.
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

}  // namespace ops::kernel::context_query
