#pragma once
// Device code of the small-T launch over the compressed paged caches (fp8,
// nvfp4, k8v4): the split partial kernel (grid (Hkv, S, batch): one KV head,
// split slot and sequence per block) and the merge of the splits (grid (Hq,
// dim blocks, batch x rows), 256 threads). A block of the partial kernel stores the
// append form's new rows that fall into its KV range, then walks the range
// in tiles with the online softmax: scores in shared memory, one thread per
// (row, head) for the softmax statistics, threads over (row, head, dim) for
// the FP32 accumulators kept in the partial slot. Included only by the
// small-T launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/warp.cuh"
#include "ops/softmax_attention/causal_split_rules.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/causal_cache_device.cuh"

namespace ops::kernel::causal_cache {

inline constexpr int kMaxPairs = 48;  // rows x heads per KV head: 6 x 8 or 8 x 6
inline constexpr int kMaxTile = 64;

// kind: the compressed element type (2 fp8, 3 nvfp4, 4 k8v4).
struct SmallTShape {
  int hq, hkv, rows, splits, kv_tile;
  bool int8_kv, batched, row_limit, row_offset;
  int kind;
  bool rotated_out;  // the merge rotates the row back (nvfp4 values)
};

__device__ __forceinline__ int small_t_active_splits(const SmallTShape& c, std::int64_t l) {
  return split_rules::quantized_active_splits(c.hq, l, c.rows, c.splits);
}

__global__ void causal_attention_small_t_partial_kernel(SmallTShape c, detail::CausalSmallTArgs a) {
  __shared__ float weights[kMaxPairs][kMaxTile];  // scores, then FP16 probabilities (-1: skipped)
  __shared__ __align__(16) unsigned char queries[kMaxPairs][512];  // compressed query rows
  __shared__ float query_scale[kMaxPairs];
  __shared__ float stat_m[kMaxPairs], stat_l[kMaxPairs], stat_alpha[kMaxPairs];
  __shared__ std::int64_t key_row[kMaxTile];
  const int kvh = blockIdx.x, slot = blockIdx.y, z = blockIdx.z;
  const int tid = threadIdx.x, threads = blockDim.x;
  const int g = c.hq / c.hkv, pairs = c.rows * g;
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  auto* mx = reinterpret_cast<float*>(a.partial_max);
  auto* sm = reinterpret_cast<float*>(a.partial_sum);
  auto* acc = reinterpret_cast<float*>(a.partial_acc);
  void* const kp = reinterpret_cast<void*>(a.k);
  void* const vp = reinterpret_cast<void*>(a.v);
  void* const ksp = reinterpret_cast<void*>(a.k_scale);
  void* const vsp = reinterpret_cast<void*>(a.v_scale);
  auto stat_index = [&](int pair) {
    const int t = pair / g, head = kvh * g + pair % g;
    return ((static_cast<std::int64_t>(z) * c.splits + slot) * c.rows + t) * c.hq + head;
  };
  auto write_empty = [&] {
    for (int i = tid; i < pairs * 256; i += threads) {
      const std::int64_t s = stat_index(i / 256);
      acc[s * 256 + i % 256] = 0.0f;
      if (i % 256 == 0) {
        mx[s] = -INFINITY;
        sm[s] = 0.0f;
      }
    }
  };

  // Set-up: the sequence's rows, valid count, context extent and range.
  const std::int64_t row0 = (c.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + a.row_begin;
  std::int64_t kvrow = 0;
  if (a.table_rows != 0) {
    kvrow = checked_device_index(reinterpret_cast<const std::int32_t*>(a.table_rows)[c.batched ? z : 0],
                                 a.table_height, "KV table row");
  }
  int valid_rows = c.rows;
  if (c.row_limit) {
    const std::int64_t v =
        static_cast<std::int64_t>(reinterpret_cast<const std::int32_t*>(a.valid_columns)[c.batched ? z : 0]) -
        a.row_begin;
    if (v <= 0) return write_empty();
    valid_rows = static_cast<int>(v < c.rows ? v : c.rows);
  }
  const std::int32_t p_first = positions[row0];
  const std::int32_t p_last = positions[row0 + valid_rows - 1];
  if (p_first < 0 || p_last < 0 || p_last >= a.max_context) return write_empty();
  const std::int64_t l = static_cast<std::int64_t>(p_last) + 1;
  const int active = small_t_active_splits(c, l);
  if (slot >= active) return;
  const CausalSplitRange range = split_rules::split_range(l, active, c.kv_tile, slot);
  if (range.begin >= range.end) return write_empty();
  const std::int32_t* table = reinterpret_cast<const std::int32_t*>(a.block_table) + kvrow * a.table_stride;
  auto page_of = [&](std::int64_t p) {
    const std::int64_t logical = checked_device_index(p >> 6, a.table_stride, "logical page");
    return static_cast<std::int64_t>(checked_device_index(table[logical], a.pages, "block-table entry"));
  };

  // Append form: the new rows whose positions fall into this block's range.
  if (a.k_new != 0) {
    const auto* k_new = reinterpret_cast<const std::uint16_t*>(a.k_new);
    const auto* v_new = reinterpret_cast<const std::uint16_t*>(a.v_new);
    for (int t = tid; t < valid_rows; t += threads) {
      const std::int64_t p = positions[row0 + t];
      if (p < range.begin || p >= range.end || p >= a.max_context) continue;
      const std::int64_t src = ((row0 + t) * c.hkv + kvh) * 256;
      store_compressed_row(c.kind, k_new + src, v_new + src, kp, vp, ksp, vsp,
                           plane_row(page_of(p), c.hkv, kvh, p & 63, 1));
    }
  }
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  for (int pair = tid; pair < pairs; pair += threads) {
    stat_m[pair] = -INFINITY;
    stat_l[pair] = 0.0f;
    const std::uint16_t* q_row = q + ((row0 + pair / g) * c.hq + kvh * g + pair % g) * 256;
    prepare_compressed_query(c.kind, q_row, queries[pair], &query_scale[pair]);
  }
  for (int i = tid; i < pairs * 256; i += threads) acc[stat_index(i / 256) * 256 + i % 256] = 0.0f;
  __syncthreads();

  const int tile = c.kv_tile;
  const std::int64_t base = range.begin / tile * tile;
  for (std::int64_t start = base; start < range.end; start += tile) {
    for (int j = tid; j < tile; j += threads) {
      const std::int64_t p = start + j;
      key_row[j] = p >= range.begin && p < range.end ? plane_row(page_of(p), c.hkv, kvh, p & 63, 1) : -1;
    }
    __syncthreads();
    for (int i = tid; i < pairs * tile; i += threads) {
      const int pair = i / tile, j = i % tile;
      const std::int64_t r = key_row[j];
      float x = -INFINITY;
      if (r >= 0 && start + j <= positions[row0 + pair / g]) {
        x = a.scale * compressed_score(c.kind, queries[pair], query_scale[pair], kp, ksp, r);
      }
      weights[pair][j] = x;
    }
    __syncthreads();
    for (int pair = tid; pair < pairs; pair += threads) {
      float tile_max = -INFINITY;
      for (int j = 0; j < tile; ++j) tile_max = fmaxf(tile_max, weights[pair][j]);
      const float m = stat_m[pair];
      const float m_new = fmaxf(m, tile_max);
      const float alpha = m == -INFINITY ? 0.0f : ex2_approx((m - m_new) * kLog2e);
      float row_sum = 0.0f;
      for (int j = 0; j < tile; ++j) {
        const float x = weights[pair][j];
        const float p = (m_new == -INFINITY || x == -INFINITY) ? 0.0f : ex2_approx((x - m_new) * kLog2e);
        if (p == 0.0f) {
          weights[pair][j] = -1.0f;
          continue;
        }
        row_sum += p;
        weights[pair][j] = round_fp16(p);
      }
      stat_l[pair] = fmaf(stat_l[pair], alpha, row_sum);
      stat_m[pair] = m_new;
      stat_alpha[pair] = alpha;
    }
    __syncthreads();
    for (int i = tid; i < pairs * 256; i += threads) {
      const int pair = i / 256, d = i % 256;
      float* o = acc + stat_index(pair) * 256 + d;
      float sum = *o * stat_alpha[pair];
      for (int j = 0; j < tile; ++j) {
        const float w = weights[pair][j];
        if (w < 0.0f) continue;
        sum = fmaf(w, compressed_value(c.kind, vp, vsp, key_row[j], d), sum);
      }
      *o = sum;
    }
    __syncthreads();
  }
  for (int pair = tid; pair < pairs; pair += threads) {
    mx[stat_index(pair)] = stat_m[pair];
    sm[stat_index(pair)] = stat_l[pair];
  }
}

// The merge: one block per (head, dim block, sequence x row), 256 threads.
// The active split count is recomputed from the last valid row; a rotated
// merge forms the whole row in shared memory and rotates it back first.
__global__ void causal_attention_small_t_reduce_output_kernel(SmallTShape c, detail::CausalSmallTArgs a,
                                                              int dims_per_block) {
  __shared__ float merged[256];
  const int head = blockIdx.x, tid = threadIdx.x;
  const int z = blockIdx.z / c.rows, t = blockIdx.z % c.rows;
  const int d0 = blockIdx.y * dims_per_block;
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  const auto* valid = reinterpret_cast<const std::int32_t*>(a.valid_columns);
  const auto* mx = reinterpret_cast<const float*>(a.partial_max);
  const auto* sm = reinterpret_cast<const float*>(a.partial_sum);
  const auto* acc = reinterpret_cast<const float*>(a.partial_acc);
  const std::int64_t row_begin = c.row_offset ? a.row_begin : 0;
  const std::int64_t r0 = (c.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + row_begin;
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(a.out) + ((r0 + t) * c.hq + head) * 256;
  int n = c.rows;
  if (c.row_limit) {
    const std::int64_t v = valid[c.batched ? z : 0];
    if (row_begin + t >= v) {
      if (tid < dims_per_block) o[d0 + tid] = 0;
      return;
    }
    n = static_cast<int>(split_rules::clamp64(v - row_begin, 1, c.rows));
  }
  const std::int64_t p = positions[r0 + n - 1];
  const int active = small_t_active_splits(c, p + 1);
  auto stat = [&](int s) {
    return ((static_cast<std::int64_t>(z) * c.splits + s) * c.rows + t) * c.hq + head;
  };
  float big = -INFINITY;
  for (int s = 0; s < active; ++s) big = fmaxf(big, mx[stat(s)]);
  auto weight = [&](int s) {
    const float l = sm[stat(s)];
    return (l > 0.0f && big != -INFINITY) ? expf(mx[stat(s)] - big) : 0.0f;
  };
  float total = 0.0f;
  for (int s = 0; s < active; ++s) total += sm[stat(s)] * weight(s);
  const int first = c.rotated_out ? 0 : d0;
  const int last = c.rotated_out ? 256 : d0 + dims_per_block;
  for (int d = first + tid; d < last; d += blockDim.x) {
    float sum = 0.0f;
    for (int s = 0; s < active; ++s) {
      const float w = weight(s);
      if (w == 0.0f || !(total > 0.0f)) continue;
      sum = fmaf(acc[stat(s) * 256 + d], w, sum);
    }
    merged[d] = total > 0.0f ? sum / total : 0.0f;
  }
  __syncthreads();
  if (c.rotated_out && tid == 0) kv::hadamard256(merged);
  __syncthreads();
  if (tid < dims_per_block) o[d0 + tid] = drelix::float_to_bf16(merged[d0 + tid]);
}

}  // namespace ops::kernel::causal_cache
