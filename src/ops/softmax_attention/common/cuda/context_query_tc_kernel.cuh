#pragma once
// The split-partial context-query attention of the draft heads on tensor
// cores, one body for both policies, compiled per instance (policy, T,
// warps, KV tile, single pass or split). One block of ceil(T / 4) warps owns
// (KV head h, split, batch row):
// M-row r of the tile is query row r / 4 and query head 4h + r % 4, warp w
// owning M-rows 16w..16w+15. Q is staged once by cp.async and kept as eight
// BF16 A fragments per warp; the block walks its context tiles (ring window
// or head-major paged context) and, on the last split, the block's own K/V
// rows: K and V tiles by 16-byte cp.async into swizzled shared rows (the next
// K tile loads during the softmax and P.V of the current one), S = Q.K^T with
// BF16 m16n8k16 MMA, the scale and the admission mask, the online softmax
// per fragment row (ex2.approx), P rounded to FP16 straight from the score
// fragments and O += P.V with FP16 m16n8k16 MMA (V by transposed x4 ldmatrix). The single pass writes the
// normalised BF16 rows, the split pass the statistics and accumulators.
// Included only by the context-query launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/softmax_attention/common/context_query.h"
#include "ops/softmax_attention/common/cuda/context_query_kernels.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::context_query {

// Element col of shared row `row` (128 16-bit elements, 16-byte chunks XOR
// the row's low three bits).
__device__ __forceinline__ int swz128(int row, int col) { return row * kDim + (col ^ ((row & 7) << 3)); }

using small_t::pack_f16x2;
using small_t::quad_max;
using small_t::quad_sum;

// The ring of a sliding window: context key i of a batch row with anchor
// p0 is position p0 - C + i of its lane, admitted by row t when it is at
// most W - 1 positions older than the row; FP32 partials.
struct SlidingWindowAttentionPolicy {
  static constexpr bool kSliding = true;
  using Partial = float;
  std::int64_t ring_lane = 0;

  template <int T, int kKvTile>
  __device__ __forceinline__ void start(const ContextQueryRun& r, int b) {
    ring_lane = checked_device_index(reinterpret_cast<const std::int32_t*>(r.lanes)[b], r.slots, "ring lane");
  }
  // Ring rows are found per key: a tile has no base of its own.
  template <int T, int kKvTile>
  __device__ __forceinline__ std::int64_t tile_base(const ContextQueryRun&, int, std::int64_t) {
    return 0;
  }
  // The element offset of context key `key` (of C before anchor p0) for KV
  // head h; i is its row within the tile.
  __device__ __forceinline__ std::int64_t key_element(const ContextQueryRun& r, int h, std::int64_t,
                                                      std::int64_t anchor, std::int64_t c, std::int64_t key,
                                                      std::int64_t) const {
    const std::int64_t p = anchor - c + key;
    return ((ring_lane * kKvHeads + h) * r.padded_capacity + (p & r.max_lookback)) * kDim;
  }
};

// The paged draft context: context key i is logical token i of the batch
// row's block-table row. The page of a tile is read once per warp (lane 0,
// read-only path) and broadcast; at T = 4 with 32-key tiles lanes 0..3 hold
// the aligned group of four entries around the tile's page and the group is
// fetched again only when a tile's page leaves it. BF16 partials.
struct ContextAttentionPolicy {
  static constexpr bool kSliding = false;
  using Partial = std::uint16_t;
  const std::int32_t* row = nullptr;
  std::int64_t group = -1;  // first entry of the cached group (T = 4)
  std::int32_t entry = 0;   // lane l < 4: entry group + l

  template <int T, int kKvTile>
  __device__ __forceinline__ void start(const ContextQueryRun& r, int b) {
    const std::int64_t table_row = checked_device_index(
        reinterpret_cast<const std::int32_t*>(r.table_rows)[b], r.table_height, "table row");
    row = reinterpret_cast<const std::int32_t*>(r.block_tables) + table_row * r.table_stride;
  }
  // The physical page holding context keys k0.. of a tile (warp-uniform
  // k0; every lane of the warp calls it).
  template <int T, int kKvTile>
  __device__ __forceinline__ std::int64_t page(const ContextQueryRun& r, std::int64_t k0) {
    const int lane = static_cast<int>(threadIdx.x) % 32;
    const std::int64_t logical = checked_device_index(k0 >> 6, r.table_stride, "logical page");
    std::int32_t value;
    if constexpr (T == 4 && kKvTile == 32) {
      const std::int64_t g = logical & ~std::int64_t{3};
      if (g != group) {
        group = g;
        entry = lane < 4 && g + lane < r.table_stride ? load_ldg<std::int32_t>(row + g + lane) : 0;
      }
      value = __shfl_sync(0xffffffffu, entry, static_cast<int>(logical & 3));
    } else {
      const std::int32_t mine = lane == 0 ? load_ldg<std::int32_t>(row + logical) : 0;
      value = __shfl_sync(0xffffffffu, mine, 0);
    }
    return checked_device_index(value, r.physical_pages, "block-table entry");
  }
  template <int T, int kKvTile>
  __device__ __forceinline__ std::int64_t tile_base(const ContextQueryRun& r, int h, std::int64_t k0) {
    return ((h * static_cast<std::int64_t>(r.physical_pages) + page<T, kKvTile>(r, k0)) * 64 + (k0 & 63)) *
           kDim;
  }
  // Row i of the tile whose page row starts at `base`.
  __device__ __forceinline__ std::int64_t key_element(const ContextQueryRun&, int, std::int64_t base,
                                                      std::int64_t, std::int64_t, std::int64_t,
                                                      std::int64_t i) const {
    return base + i * kDim;
  }
};

// One block of the split-partial pass (grid (8, S, B), 32 kWarps threads,
// kKvTile x 512 bytes of dynamic shared memory); see the header comment.
template <class Policy, int T, int kWarps, int kKvTile, bool kDirect>
__device__ __forceinline__ void context_query_split_partial_body(const ContextQueryRun& r) {
  static_assert(kWarps == (T + 3) / 4 && (kKvTile == 32 || kKvTile == 64), "context-query instance");
  constexpr bool sliding = Policy::kSliding;
  constexpr int kThreads = 32 * kWarps;
  constexpr int m_rows = 4 * T;                                   // M-rows that hold a query
  std::uint16_t* const region = dynamic_shared<std::uint16_t>();  // Q staging, then K
  std::uint16_t* const k_s = region;
  std::uint16_t* const v_s = region + kKvTile * kDim;
  const int h = blockIdx.x, s = blockIdx.y, b = blockIdx.z;
  if (h >= kKvHeads || s >= r.splits) return;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  auto* out = reinterpret_cast<std::uint16_t*>(r.out);
  auto q_index = [&](int t, int head) {
    return ((static_cast<std::int64_t>(b) * T + t) * kQHeads + head) * kDim;
  };
  const int v = valid_rows<T>(r, b);
  Anchor a{0, true};
  if (!(kDirect && sliding && v == 0)) a = anchor_of<sliding, T>(r, b);
  // Nothing to attend: the single pass writes zero rows; split partials stay
  // unwritten and the merge writes the zeros.
  if (!a.valid || v == 0) {
    if constexpr (kDirect) {
      for (int i = tid; i < T * 4 * (kDim / 8); i += kThreads) {
        const int pair = i / (kDim / 8);
        store_vec(out + q_index(pair / 4, 4 * h + pair % 4) + 8 * (i % (kDim / 8)), make_uint4(0, 0, 0, 0));
      }
    }
    return;
  }
  const std::int64_t c = context_count<sliding>(r, a.value);
  Policy policy;
  policy.template start<T, kKvTile>(r, b);
  const std::int64_t tiles = (c + kKvTile - 1) / kKvTile;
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

  // Q staging: M-row i / 16, chunk i % 16; filler and invalid rows are
  // zero-filled by the copy (their source clamped to the block's first row).
  for (int i = tid; i < 16 * kWarps * 16; i += kThreads) {
    const int row = i / 16, chunk = i % 16, t = row / 4;
    const bool live = row < m_rows && t < v;
    cp_async_zfill<16, Cache::L2Only>(
        region + swz128(row, 8 * chunk),
        q + (live ? q_index(t, 4 * h + row % 4) : q_index(0, 4 * h)) + 8 * chunk, live ? 16u : 0u);
  }
  cp_commit();
  cp_wait<0>();
  __syncthreads();
  std::uint32_t qa[8][4];
  {
    const int m = lane / 8, row = 16 * warp + lane % 8 + 8 * (m % 2);
#pragma unroll
    for (int ks = 0; ks < 8; ++ks)
      ldmatrix_x4(qa[ks], smem_addr(region + swz128(row, 16 * ks + 8 * (m / 2))));
  }
  __syncthreads();

  // The thread's two fragment rows: whether they hold a valid query, and
  // (sliding window) the oldest context position they admit.
  bool row_valid[2];
  std::int64_t oldest[2] = {0, 0};
  const auto* positions = reinterpret_cast<const std::int32_t*>(r.positions);
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const int row = 16 * warp + g + 8 * hf;
    row_valid[hf] = row < m_rows && row / 4 < v;
    if (sliding && row_valid[hf]) {
      oldest[hf] =
          static_cast<std::int64_t>(positions[static_cast<std::int64_t>(b) * T + row / 4]) - r.max_lookback;
    }
  }

  // The element offset of key i of tile j (context K/V at `base`, the tile's
  // page, or the block's own K/V on the block tile).
  auto key_element = [&](std::int64_t j, std::int64_t base, std::int64_t i) -> std::int64_t {
    if (j == n_ctx) return ((static_cast<std::int64_t>(b) * T + i) * kKvHeads + h) * kDim;
    return policy.key_element(r, h, base, a.value, c, (tile_begin + j) * kKvTile + i, i);
  };
  auto tile_len = [&](std::int64_t j) -> std::int64_t {
    if (j == n_ctx) return v;
    const std::int64_t k0 = (tile_begin + j) * kKvTile;
    return c - k0 < kKvTile ? c - k0 : kKvTile;
  };
  // The base of tile j's context rows, computed once per tile by the whole
  // block (the page lookup is a warp collective).
  auto tile_base = [&](std::int64_t j) -> std::int64_t {
    if (j == n_ctx) return 0;
    return policy.template tile_base<T, kKvTile>(r, h, (tile_begin + j) * kKvTile);
  };
  // Rows at or past len are zero-filled by the copy, their source clamped
  // to the tile's first row.
  auto stage_k = [&](std::int64_t j, std::int64_t base) {
    const std::int64_t len = tile_len(j);
    const std::uint16_t* keys = j == n_ctx ? query_k : context_k;
    for (int i = tid; i < kKvTile * 16; i += kThreads) {
      const int row = i / 16, chunk = i % 16;
      const bool live = row < len;
      cp_async_zfill<16, Cache::L2Only>(k_s + swz128(row, 8 * chunk),
                                        keys + key_element(j, base, live ? row : 0) + 8 * chunk,
                                        live ? 16u : 0u);
    }
    cp_commit();
  };
  auto stage_v = [&](std::int64_t j, std::int64_t base) {
    const std::int64_t len = tile_len(j);
    for (int i = tid; i < kKvTile * 16; i += kThreads) {
      const int row = i / 16, chunk = i % 16;
      std::uint16_t* dst = v_s + swz128(row, 8 * chunk);
      if (j != n_ctx) {
        const bool live = row < len;
        cp_async_zfill<16, Cache::L2Only>(dst, context_v + key_element(j, base, live ? row : 0) + 8 * chunk,
                                          live ? 16u : 0u);
      } else if (row >= len) {
        store_vec(dst, make_uint4(0, 0, 0, 0));
      } else {
        // The block's own values: BF16 to FP16 (saturating), element by element.
        const uint4 in = load_vec<uint4>(query_v + key_element(j, base, row) + 8 * chunk);
        const std::uint32_t words[4] = {in.x, in.y, in.z, in.w};
        std::uint32_t conv[4];
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          conv[e] =
              static_cast<std::uint32_t>(kv::fp16_value_of_bf16(static_cast<std::uint16_t>(words[e]))) |
              (static_cast<std::uint32_t>(kv::fp16_value_of_bf16(static_cast<std::uint16_t>(words[e] >> 16)))
               << 16);
        }
        store_vec(dst, make_uint4(conv[0], conv[1], conv[2], conv[3]));
      }
    }
    cp_commit();
  };

  float m_row[2] = {-INFINITY, -INFINITY};
  float l_row[2] = {0.0f, 0.0f};
  float o[16][4] = {};
  constexpr int n_blocks = kKvTile / 8;  // 4 or 8 score column blocks
  std::int64_t base = tile_base(0);
  stage_k(0, base);
  for (std::int64_t j = 0; j < n; ++j) {
    cp_wait<0>();
    __syncthreads();
    stage_v(j, base);
    const std::int64_t len = tile_len(j);
    const bool block_tile = j == n_ctx;
    const std::int64_t k0 = (tile_begin + j) * kKvTile;

    float x[n_blocks][4] = {};
#pragma unroll
    for (int nb = 0; nb < n_blocks; ++nb) {
      const int token = 8 * nb + lane % 8, m = (lane % 16) / 8;
#pragma unroll
      for (int ks = 0; ks < 8; ++ks) {
        std::uint32_t kb[2];
        ldmatrix_x2(kb, smem_addr(k_s + swz128(token, 16 * ks + 8 * m)));
        mma_bf16(x[nb], qa[ks], kb);
      }
    }
    cp_wait<0>();
    __syncthreads();
    if (j + 1 < n) {
      base = tile_base(j + 1);
      stage_k(j + 1, base);
    }

    // Admission and scale: x[nb][2 hf + e] is row g + 8 hf, key 8 nb + 2 q4 + e.
#pragma unroll
    for (int nb = 0; nb < n_blocks; ++nb) {
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        const int hf = e / 2;
        const int col = 8 * nb + 2 * q4 + e % 2;
        bool admitted = row_valid[hf] && col < len;
        if (sliding && admitted && !block_tile) admitted = a.value - c + k0 + col >= oldest[hf];
        x[nb][e] = admitted ? r.scale * x[nb][e] : -INFINITY;
      }
    }
    std::uint32_t pa[kKvTile / 16][4];
#pragma unroll
    for (int hf = 0; hf < 2; ++hf) {
      float tile_max = -INFINITY;
#pragma unroll
      for (int nb = 0; nb < n_blocks; ++nb)
        tile_max = fmaxf(tile_max, fmaxf(x[nb][2 * hf], x[nb][2 * hf + 1]));
      const float m_new = fmaxf(m_row[hf], quad_max(tile_max));
      const float corr = m_row[hf] == -INFINITY ? 0.0f : ex2_approx((m_row[hf] - m_new) * kLog2e);
      float sum = 0.0f;
#pragma unroll
      for (int nb = 0; nb < n_blocks; ++nb) {
        float p[2];
#pragma unroll
        for (int e = 0; e < 2; ++e) {
          const float score = x[nb][2 * hf + e];
          p[e] = !(score > -INFINITY) ? 0.0f : ex2_approx((score - m_new) * kLog2e);
          sum += p[e];
        }
        // Column block nb is k-step nb / 2, register hf + 2 (nb % 2).
        pa[nb / 2][hf + 2 * (nb % 2)] = pack_f16x2(p[0], p[1]);
      }
      l_row[hf] = fmaf(l_row[hf], corr, quad_sum(sum));
      m_row[hf] = m_new;
#pragma unroll
      for (int d = 0; d < 16; ++d) {
        o[d][2 * hf] *= corr;
        o[d][2 * hf + 1] *= corr;
      }
    }
    // O += P.V over the tile's 16-key steps; one transposed x4 load gives
    // the B fragments of two 8-dimension blocks (lanes 16..31 address the
    // second).
#pragma unroll
    for (int ks = 0; ks < kKvTile / 16; ++ks) {
      const int token = 16 * ks + lane % 8 + 8 * ((lane % 16) / 8);
#pragma unroll
      for (int d = 0; d < 16; d += 2) {
        std::uint32_t vb[4];
        ldmatrix_x4_t(vb, smem_addr(v_s + swz128(token, 8 * (d + lane / 16))));
        const std::uint32_t v0[2] = {vb[0], vb[1]};
        const std::uint32_t v1[2] = {vb[2], vb[3]};
        mma_f16(o[d], pa[ks], v0);
        mma_f16(o[d + 1], pa[ks], v1);
      }
    }
  }

#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const int row = 16 * warp + g + 8 * hf;
    if (row >= m_rows) continue;
    const int t = row / 4, head = 4 * h + row % 4;
    if constexpr (kDirect) {
      const float inv = l_row[hf] > 0.0f ? 1.0f / l_row[hf] : 0.0f;
      small_t::store_pairs_bf16(out + q_index(t, head), o, hf, inv);
      continue;
    }
    const std::int64_t stat = ((static_cast<std::int64_t>(b) * r.splits + s) * T + t) * kQHeads + head;
    if (q4 == 0) {
      reinterpret_cast<float*>(r.partial_max)[stat] = m_row[hf];
      reinterpret_cast<float*>(r.partial_sum)[stat] = l_row[hf];
    }
#pragma unroll
    for (int d = 0; d < 16; ++d) {
      const std::int64_t at = stat * kDim + 8 * d + 2 * q4;
      if constexpr (sizeof(typename Policy::Partial) == 2) {
        const std::uint32_t pair =
            static_cast<std::uint32_t>(drelix::float_to_bf16(o[d][2 * hf])) |
            (static_cast<std::uint32_t>(drelix::float_to_bf16(o[d][2 * hf + 1])) << 16);
        store_vec(reinterpret_cast<std::uint16_t*>(r.partial_acc) + at, pair);
      } else {
        store_vec(reinterpret_cast<float*>(r.partial_acc) + at, make_float2(o[d][2 * hf], o[d][2 * hf + 1]));
      }
    }
  }
}

template <int T, int kWarps, int kKvTile, bool kDirect>
__global__ void __launch_bounds__(32 * kWarps, 2)
    sliding_window_attention_split_partial_kernel(ContextQueryRun r) {
  context_query_split_partial_body<SlidingWindowAttentionPolicy, T, kWarps, kKvTile, kDirect>(r);
}

template <int T, int kWarps, int kKvTile, bool kDirect>
__global__ void __launch_bounds__(32 * kWarps, 2) context_attention_split_partial_kernel(ContextQueryRun r) {
  context_query_split_partial_body<ContextAttentionPolicy, T, kWarps, kKvTile, kDirect>(r);
}

}  // namespace ops::kernel::context_query
