#pragma once
// The small-T split partial kernel over a bf16 paged cache (keys BF16, values
// FP16) on tensor cores. One block owns (KV head, split slot, sequence) and
// all G query heads of the KV head for all R rows of the launch: M-row r of
// the tile is query row r / G and head slot r % G; warp w owns M-rows
// 16w..16w+15 (2 warps for one row, 4 otherwise). The append form first
// stores the launch's new rows that fall into the block's range (K as BF16,
// V as saturating FP16). Per 32-token tile (half a page): K and V by 16-byte
// cp.async into swizzled shared rows, S = Q.K^T with BF16 m16n8k16 MMA (Q
// held in registers), the FP32 online softmax per fragment row (ex2.approx),
// P rounded to FP16 and O += P.V with FP16 m16n8k16 MMA. The block writes
// the un-normalised accumulators and the row statistics of its slot.
//
// One compiled instance per (geometry, largest row count T, warps, batch
// flag, row-limit flag, input form), as small_t_bf16_tiles.table lists them;
// the launch's row count (1..T) and split capacity are read at run time.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::small_t {

inline constexpr int kBf16Tile = 32;

template <int Hq, int T, int kWarps, bool kBatched, bool kRowLimit, class Input>
__global__ void __launch_bounds__(32 * kWarps, 2)
    causal_attention_small_t_tc_partial_bf16_kernel(SmallTLaunch shape, [[maybe_unused]] Input input,
                                                    detail::CausalSmallTArgs a) {
  static_assert(kWarps == (T == 1 ? 2 : 4), "two warps for one row, four for more");
  const SmallTLaunch c{shape.rows, shape.splits, kBatched, kRowLimit};
  constexpr bool kAppend = std::is_same_v<Input, CausalAppendInput>;
  constexpr int kHkv = Heads<Hq>::kHkv;
  constexpr int G = Heads<Hq>::kG;
  constexpr int kThreads = 32 * kWarps;
  constexpr int kMaxRows = T;
  // Q staging [16 kWarps][256] BF16, then the K tile [32][256] BF16 and the
  // V tile [32][256] FP16.
  __shared__ __align__(16) std::uint16_t qkv_s[2 * kBf16Tile * 256];
  __shared__ std::int32_t pages_s[kPageList];
  __shared__ __align__(16) std::uint16_t p_s[kWarps][16 * kBf16Tile];
  static_assert(16 * kWarps * 256 <= 2 * kBf16Tile * 256, "Q staging fits the KV tile buffer");

  const int kvh = blockIdx.x, s = blockIdx.y, z = kBatched ? static_cast<int>(blockIdx.z) : 0;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  if (kvh >= kHkv || c.rows < 1 || c.rows > kMaxRows) return;
  const int rg = c.rows * G;  // M-rows that hold a query
  SmallTBlock b;
  if (!start_block<Hq, false>(c, a, kBf16Tile, z, s, kvh, b)) return;
  load_page_list(a, b, pages_s);
  __syncthreads();
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  auto* k_cache = reinterpret_cast<std::uint16_t*>(a.k);
  auto* v_cache = reinterpret_cast<std::uint16_t*>(a.v);

  // Append form: one warp per new row, 8 elements per lane.
  if constexpr (kAppend) {
    const auto* k_new = reinterpret_cast<const std::uint16_t*>(input.k_new);
    const auto* v_new = reinterpret_cast<const std::uint16_t*>(input.v_new);
    for (int i = tid; i < b.valid_rows * 32; i += kThreads) {
      const int t = i / 32, d = (i % 32) * 8;
      const std::int64_t p = positions[b.row0 + t];
      if (p < b.range.begin || p >= b.range.end || p >= a.max_context) continue;
      const std::int64_t dst = plane_row(split_page(a, b, pages_s, p >> 6), kHkv, kvh, p & 63, 256) + d;
      const std::int64_t src = ((b.row0 + t) * kHkv + kvh) * 256 + d;
      store_vec(k_cache + dst, load_vec<uint4>(k_new + src));
      const uint4 vin = load_vec<uint4>(v_new + src);
      const std::uint32_t words[4] = {vin.x, vin.y, vin.z, vin.w};
      std::uint32_t out[4];
      for (int j = 0; j < 4; ++j) {
        out[j] =
            static_cast<std::uint32_t>(kv::fp16_value_of_bf16(static_cast<std::uint16_t>(words[j]))) |
            (static_cast<std::uint32_t>(kv::fp16_value_of_bf16(static_cast<std::uint16_t>(words[j] >> 16)))
             << 16);
      }
      store_vec(v_cache + dst, make_uint4(out[0], out[1], out[2], out[3]));
    }
    __syncthreads();
  }

  // Q staging: M-row r is (row r / G, head kvh G + r % G); filler rows zero.
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  for (int i = tid; i < 16 * kWarps * 32; i += kThreads) {
    const int r = i / 32, d = (i % 32) * 8;
    uint4 chunk = make_uint4(0, 0, 0, 0);
    if (r < rg) chunk = load_vec<uint4>(q + ((b.row0 + r / G) * Hq + kvh * G + r % G) * 256 + d);
    store_vec(qkv_s + swz256(r, d), chunk);
  }
  __syncthreads();
  std::uint32_t qf[16][4];
  {
    const int m = lane / 8, row = 16 * warp + lane % 8 + 8 * (m % 2);
    for (int ks = 0; ks < 16; ++ks)
      ldmatrix_x4(qf[ks], smem_addr(qkv_s + swz256(row, 16 * ks + 8 * (m / 2))));
  }
  __syncthreads();

  // The limits of the thread's two fragment rows (-1: filler).
  std::int32_t limit[2];
  for (int hf = 0; hf < 2; ++hf) {
    const int r = 16 * warp + g + 8 * hf;
    limit[hf] = r < rg ? positions[b.row0 + r / G] : -1;
  }
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_row[2] = {0.0f, 0.0f};
  float o[32][4] = {};
  std::uint16_t* const k_s = qkv_s;
  std::uint16_t* const v_s = qkv_s + kBf16Tile * 256;
  std::uint16_t* const pw = p_s[warp];

  // Positions fit 32 bits (below max_context); the loop keeps them so, and
  // copies a tile four chunks a step, which leaves the registers to Q and O
  // (no instance spills; ptxas tables in docs/benchmarks.md).
  const int begin = static_cast<int>(b.range.begin), end = static_cast<int>(b.range.end);
  const int base = begin / kBf16Tile * kBf16Tile;
  for (int start = base; start < end; start += kBf16Tile) {
    {
      const std::int64_t page = split_page(a, b, pages_s, start >> 6);
      const std::uint16_t* const k_page = k_cache + plane_row(page, kHkv, kvh, 0, 256);
      const std::uint16_t* const v_page = v_cache + plane_row(page, kHkv, kvh, 0, 256);
#pragma unroll 4
      for (int i = tid; i < kBf16Tile * 32; i += kThreads) {
        const int j = i / 32, e = (i % 32) * 8;
        const int p = start + j;
        std::uint16_t* kd = k_s + swz256(j, e);
        std::uint16_t* vd = v_s + swz256(j, e);
        if (p >= begin && p < end) {
          const int src = (p & 63) * 256 + e;
          cp_async<16>(kd, k_page + src);
          cp_async<16>(vd, v_page + src);
        } else {
          store_vec(kd, make_uint4(0, 0, 0, 0));
          store_vec(vd, make_uint4(0, 0, 0, 0));
        }
      }
    }
    cp_commit();
    cp_wait<0>();
    __syncthreads();

    // Scores of the warp's 16 rows x 32 tokens, the k steps outermost (one K
    // fragment in flight per n-block); x[hf][2 nb + j] is row g + 8 hf, token
    // 8 nb + 2 q4 + j.
    float x[2][8];
    float acc4[4][4] = {};
    for (int ks = 0; ks < 16; ++ks) {
      for (int nb = 0; nb < 4; ++nb) {
        const int token = 8 * nb + lane % 8, m = (lane % 16) / 8;
        std::uint32_t kb[2];
        ldmatrix_x2(kb, smem_addr(k_s + swz256(token, 16 * ks + 8 * m)));
        mma_bf16(acc4[nb], qf[ks], kb);
      }
    }
    for (int nb = 0; nb < 4; ++nb) {
      const float* acc = acc4[nb];
      for (int j = 0; j < 4; ++j) {
        const int hf = j / 2;
        const int p = start + 8 * nb + 2 * q4 + j % 2;
        const bool visible = p >= begin && p < end && p <= limit[hf];
        x[hf][2 * nb + j % 2] = visible ? a.scale * acc[j] : -INFINITY;
      }
    }
    for (int hf = 0; hf < 2; ++hf) {
      const float alpha = online_softmax_row(x[hf], m_row[hf], l_row[hf]);
      for (int nb = 0; nb < 32; ++nb) {
        o[nb][2 * hf] *= alpha;
        o[nb][2 * hf + 1] *= alpha;
      }
      const int row = g + 8 * hf;
      for (int nb = 0; nb < 4; ++nb) {
        const int col = 8 * nb + 2 * q4;
        *reinterpret_cast<std::uint32_t*>(pw + row * kBf16Tile + (col ^ ((row & 3) << 3))) =
            pack_f16x2(x[hf][2 * nb], x[hf][2 * nb + 1]);
      }
    }
    __syncwarp();

    // O += P.V over the tile's two 16-token steps.
    accumulate_pv<kBf16Tile>(o, pw, v_s, 0);
    __syncthreads();
  }

  store_partial_rows<Hq>(c, a, z, s, kvh, 16 * warp, rg, true, m_row, l_row, o, 0);
}

}  // namespace ops::kernel::small_t
