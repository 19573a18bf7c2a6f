#pragma once
// The prompt kernel over a bf16 paged cache (keys BF16, values FP16) on
// tensor cores. One block of 4 warps owns a 64-row query tile of one query
// head (grid (ceil(T / 64), Hq)); warp w owns tile rows 16w..16w+15. The
// block walks the KV pages from position 0 to the tile's last row: Q, K and V
// tiles by 16-byte cp.async into swizzled shared rows (Q once, K of the next
// page while P.V of the current one runs), raw scores S = Q.K^T with BF16
// m16n8k16 MMA (ldmatrix fragments), the online softmax in base 2 with the
// scale folded into an FMA (ex2.approx), P rounded to FP16 straight from the
// score fragments into the A operand of O += P.V (FP16 m16n8k16 MMA, V by
// transposed x4 ldmatrix), 128 FP32 accumulators per thread and one BF16
// rounding of the normalised row. Rows at or past the valid count are zeros.
// Included only by the prompt launcher.

#include <cuda_runtime.h>

#include <climits>
#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/kv_cache/append/kv_cache_append_metadata.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::prompt {

using small_t::pack_f16x2;
using small_t::quad_max;
using small_t::quad_sum;
using small_t::swz256;

inline constexpr int kTile = 64;
inline constexpr int kBf16Threads = 128;
// Q, K and V tiles of 64 rows x 256 16-bit elements.
inline constexpr unsigned kBf16DynamicShared = 3 * kTile * 256 * 2;

// The call forms of a prompt launch, as template arguments of the kernels:
// the batch form (the block-table row and, with valid columns, the valid row
// count read on the device) or the direct form (the view's first row).
template <class M>
struct PromptMetadataForm;
template <>
struct PromptMetadataForm<detail::PagedKVDirectMetadata> {
  static constexpr bool batch_form = false, has_valid_columns = false;
};
template <bool kValidColumns>
struct PromptMetadataForm<detail::PagedKVBatchMetadata<kValidColumns>> {
  static constexpr bool batch_form = true, has_valid_columns = kValidColumns;
};

// The shape of one prompt instance: head geometry G and call form M at
// compile time, the row count T at run time.
template <class G, class M>
struct PromptTcShape {
  static constexpr int hq = G::Hq, hkv = G::Hkv;
  static constexpr bool batch_form = PromptMetadataForm<M>::batch_form;
  static constexpr bool has_valid_columns = PromptMetadataForm<M>::has_valid_columns;
  int rows = 0;  // T
};

// The block's first position, block-table row and valid row count, each read
// from device memory; zeroes this block's rows at or past the valid count.
struct PromptBlock {
  std::int64_t pos0 = 0;
  const std::int32_t* table = nullptr;
  int valid = 0;
};

template <class Shape>
__device__ __forceinline__ PromptBlock start_prompt_block(const Shape& c, const detail::CausalPromptArgs& a,
                                                          int h, std::int64_t q0) {
  PromptBlock b;
  // A negative first position is refused (a fault under emulation).
  b.pos0 = checked_device_index(reinterpret_cast<const std::int32_t*>(a.positions)[0],
                                std::int64_t{INT32_MAX}, "first position");
  std::int64_t table_row = 0;
  if constexpr (Shape::batch_form) {
    table_row = checked_device_index(reinterpret_cast<const std::int32_t*>(a.table_rows)[0], a.table_height,
                                     "KV table row");
  }
  b.table = reinterpret_cast<const std::int32_t*>(a.block_table) + table_row * a.table_stride;
  b.valid = c.rows;
  if constexpr (Shape::has_valid_columns) {
    const std::int32_t v = reinterpret_cast<const std::int32_t*>(a.valid_columns)[0];
    b.valid = v > 0 ? (v < c.rows ? v : c.rows) : 0;
  }
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  const std::int64_t zero_end = q0 + kTile < c.rows ? q0 + kTile : c.rows;
  const std::int64_t zero_begin = b.valid > q0 ? b.valid : q0;
  for (std::int64_t i = threadIdx.x; i < (zero_end - zero_begin) * 32; i += blockDim.x) {
    const std::int64_t r = zero_begin + i / 32;
    store_vec(out + (r * c.hq + h) * 256 + (i % 32) * 8, make_uint4(0, 0, 0, 0));
  }
  return b;
}

// The rows of a query tile from q0 with a valid count: how many, the first
// row's position, one past the last position any row sees, the last KV page.
struct PromptRows {
  int rows;
  std::int64_t first, end, last_tile;
};
__device__ __forceinline__ PromptRows prompt_rows(const PromptBlock& b, std::int64_t q0) {
  PromptRows t;
  t.rows = static_cast<int>(b.valid - q0 < kTile ? b.valid - q0 : kTile);
  t.first = b.pos0 + q0;
  t.end = t.first + t.rows;  // >= 1
  t.last_tile = (t.end - 1) / kTile;
  return t;
}

// A block's query tile: head h (KV head kvh), the rows from q0, the
// block's first position, table row and valid count, and the tile's rows.
// `live` is false when the block has nothing to compute (its rows at or
// past the valid count are written as zeros).
struct PromptTile {
  int h = 0, kvh = 0;
  std::int64_t q0 = 0;
  PromptBlock block;
  PromptRows rows{};
  bool live = false;
};
template <class Shape>
__device__ __forceinline__ PromptTile start_prompt_tile(const Shape& c, const detail::CausalPromptArgs& a) {
  PromptTile t;
  t.h = static_cast<int>(blockIdx.y);
  t.q0 = static_cast<std::int64_t>(blockIdx.x) * kTile;
  if (t.h >= c.hq || t.q0 >= c.rows) return t;
  t.kvh = t.h / (c.hq / c.hkv);
  t.block = start_prompt_block(c, a, t.h, t.q0);
  if (t.q0 >= t.block.valid) return t;
  t.rows = prompt_rows(t.block, t.q0);
  t.live = true;
  return t;
}

// The positions of the thread's two fragment rows 16 row_block + lane / 4
// (+ 8) of the tile (-1: no query).
__device__ __forceinline__ void fragment_row_positions(const PromptTile& pt, int row_block,
                                                       std::int64_t (&position)[2]) {
  const int g = (static_cast<int>(threadIdx.x) % 32) / 4;
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const int r = 16 * row_block + g + 8 * hf;
    position[hf] = r < pt.rows.rows ? pt.rows.first + r : -1;
  }
}

// Whether KV tile j may hold a column past some row's position, so that its
// scores need the causal mask.
__device__ __forceinline__ bool prompt_tile_masked(const PromptTile& pt, std::int64_t j) {
  return !(pt.q0 + kTile <= pt.block.valid && kTile * j + kTile - 1 <= pt.rows.first);
}

// The causal mask over a warp's score fragments: s[nb][e] (fragment row
// e / 2, column column0 + 8 nb + 2 (lane % 4) + e % 2) is -inf past its
// row's position.
template <int NB>
__device__ __forceinline__ void mask_fragment_scores(float (&s)[NB][4], std::int64_t column0,
                                                     const std::int64_t (&position)[2]) {
  const int q4 = static_cast<int>(threadIdx.x) % 4;
#pragma unroll
  for (int nb = 0; nb < NB; ++nb) {
#pragma unroll
    for (int e = 0; e < 4; ++e) {
      const std::int64_t column = column0 + 8 * nb + 2 * q4 + e % 2;
      if (column > position[e / 2]) s[nb][e] = -INFINITY;
    }
  }
}

// The same over scores held per fragment row: x[hf][k] is column
// column0 + 8 (k / 2) + 2 (lane % 4) + k % 2.
template <int K>
__device__ __forceinline__ void mask_row_scores(float (&x)[2][K], std::int64_t column0,
                                                const std::int64_t (&position)[2]) {
  const int q4 = static_cast<int>(threadIdx.x) % 4;
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
#pragma unroll
    for (int k = 0; k < K; ++k) {
      const std::int64_t column = column0 + 8 * (k / 2) + 2 * q4 + k % 2;
      if (column > position[hf]) x[hf][k] = -INFINITY;
    }
  }
}

// The online softmax in base 2 (sc: the scale times log2 e): the rescale of
// the accumulators from the running maximum m_old to m_new, and the
// probability of a score (0 for a masked one).
__device__ __forceinline__ float softmax_rescale(float m_old, float m_new, float sc) {
  return m_old == -INFINITY ? 0.0f : ex2_approx(fmaf(m_old, sc, -(m_new * sc)));
}
__device__ __forceinline__ float softmax_probability(float s, float m_new, float sc) {
  return s == -INFINITY ? 0.0f : ex2_approx(fmaf(s, sc, -(m_new * sc)));
}

// The reciprocal of a row's sum, 0 for a row without probability mass.
__device__ __forceinline__ float inverse_row_sum(float l) { return l > 0.0f ? 1.0f / l : 0.0f; }

// Stores fragment row lane / 4 + 8 hf of a warp's accumulators times inv as
// FP32 pairs into a staged row (8-dimension blocks from `row`).
template <int NB>
__device__ __forceinline__ void stage_normalised_row(float* row, const float (&o)[NB][4], int hf, float inv) {
  const int q4 = static_cast<int>(threadIdx.x) % 4;
#pragma unroll
  for (int nb = 0; nb < NB; ++nb) {
    store_vec(row + 8 * nb + 2 * q4, make_float2(o[nb][2 * hf] * inv, o[nb][2 * hf + 1] * inv));
  }
}

// Rotates back the normalised FP32 rows staged in `staged` ([64][256], not
// swizzled) and stores them as BF16 rows of the tile's head: warp `first`
// takes the tile rows first, first + stride, ... below its row count.
template <class Shape>
__device__ __forceinline__ void store_rotated_rows(const float* staged, const Shape& c,
                                                   const detail::CausalPromptArgs& a, const PromptTile& pt,
                                                   int first, int stride) {
  const int lane = static_cast<int>(threadIdx.x) % 32;
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  for (int r = first; r < pt.rows.rows; r += stride) {
    float x[8];
#pragma unroll
    for (int j = 0; j < 8; ++j) x[j] = staged[r * 256 + lane + 32 * j];
    small_t::warp_hadamard256(x);
    std::uint16_t* row = out + ((pt.q0 + r) * c.hq + pt.h) * 256;
#pragma unroll
    for (int j = 0; j < 8; ++j) row[lane + 32 * j] = drelix::float_to_bf16(x[j]);
  }
}

// One step of the online softmax over a warp's 16 x 64 score fragments
// `s` (8 column blocks, masked scores -inf) for both fragment rows of the
// thread: the tile maximum over the quad, the rescale of the running
// maximum `m_row`, of this thread's share `l_part` of the row sums and of
// the accumulators `o`, and the probabilities as FP16 pairs in the
// A-fragment layout of P.V (`pa[k-step]`).
template <int NO>
__device__ __forceinline__ void online_softmax_tile(const float (&s)[8][4], float sc, float (&m_row)[2],
                                                    float (&l_part)[2], float (&o)[NO][4],
                                                    std::uint32_t (&pa)[4][4]) {
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    float tile_max = -INFINITY;
#pragma unroll
    for (int nb = 0; nb < 8; ++nb) tile_max = fmaxf(tile_max, fmaxf(s[nb][2 * hf], s[nb][2 * hf + 1]));
    const float m_new = fmaxf(m_row[hf], quad_max(tile_max));
    const float alpha = softmax_rescale(m_row[hf], m_new, sc);
    float sum = 0.0f;
#pragma unroll
    for (int nb = 0; nb < 8; ++nb) {
      float p[2];
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        p[e] = softmax_probability(s[nb][2 * hf + e], m_new, sc);
        sum += p[e];
      }
      // Column block nb is k-step nb / 2, register hf + 2 (nb % 2).
      pa[nb / 2][hf + 2 * (nb % 2)] = pack_f16x2(p[0], p[1]);
    }
    l_part[hf] = fmaf(l_part[hf], alpha, sum);
    m_row[hf] = m_new;
#pragma unroll
    for (int nd = 0; nd < NO; ++nd) {
      o[nd][2 * hf] *= alpha;
      o[nd][2 * hf + 1] *= alpha;
    }
  }
}

// The physical page of KV tile j, both reads checked under emulation.
__device__ __forceinline__ std::int64_t prompt_page(const detail::CausalPromptArgs& a, const PromptBlock& b,
                                                    std::int64_t j) {
  const std::int64_t logical = checked_device_index(j, a.table_stride, "logical page");
  return checked_device_index(b.table[logical], a.pages, "block-table entry");
}

// Issues the copies of one 64-slot KV plane tile (16-bit elements) of page
// `page`, KV head kvh, into the swizzled `tile`; slots at or past `end`
// (positions from 64 j) are zero-filled.
__device__ __forceinline__ void stage_plane(std::uint16_t* tile, const std::uint16_t* plane,
                                            std::int64_t page, int hkv, int kvh, std::int64_t first_position,
                                            std::int64_t end) {
  const std::int64_t base = small_t::plane_row(page, hkv, kvh, 0, 256);
  small_t::stage_tile_rows<32>(
      first_position, end, [&](int slot, int chunk) { return tile + swz256(slot, 8 * chunk); },
      [&](int slot, int chunk) { return plane + base + slot * 256 + 8 * chunk; });
}

template <class G, class M>
__global__ void __launch_bounds__(kBf16Threads, 1)
    causal_attention_prompt_bf16_kernel(PromptTcShape<G, M> c, detail::CausalPromptArgs a) {
  std::uint16_t* const q_s = dynamic_shared<std::uint16_t>();
  std::uint16_t* const k_s = q_s + kTile * 256;
  std::uint16_t* const v_s = k_s + kTile * 256;
  const PromptTile pt = start_prompt_tile(c, a);
  if (!pt.live) return;
  const PromptBlock& b = pt.block;
  const int h = pt.h, kvh = pt.kvh, rows = pt.rows.rows;
  const std::int64_t q0 = pt.q0, end = pt.rows.end, last_tile = pt.rows.last_tile;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4;
  const float sc = a.scale * small_t::kLog2e;
  const auto* k_plane = reinterpret_cast<const std::uint16_t*>(a.k);
  const auto* v_plane = reinterpret_cast<const std::uint16_t*>(a.v);

  // Q tile (one group), then K tile 0 (a second group).
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  for (int i = tid; i < kTile * 32; i += kBf16Threads) {
    const int r = i / 32, d = (i % 32) * 8;
    std::uint16_t* dst = q_s + swz256(r, d);
    if (r < rows) {
      cp_async<16, Cache::L2Only>(dst, q + ((q0 + r) * c.hq + h) * 256 + d);
    } else {
      store_vec(dst, make_uint4(0, 0, 0, 0));
    }
  }
  cp_commit();
  std::int64_t page = prompt_page(a, b, 0);
  stage_plane(k_s, k_plane, page, c.hkv, kvh, 0, end);
  cp_commit();

  std::int64_t row_position[2];
  fragment_row_positions(pt, warp, row_position);
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_part[2] = {0.0f, 0.0f};  // this thread's columns; quad-summed at the end
  float o[32][4] = {};

  for (std::int64_t j = 0; j <= last_tile; ++j) {
    const std::int64_t next_page = j < last_tile ? prompt_page(a, b, j + 1) : 0;
    cp_wait<0>();
    __syncthreads();
    stage_plane(v_s, v_plane, page, c.hkv, kvh, kTile * j, end);
    cp_commit();

    // Raw scores of the warp's 16 rows x 64 columns: s[nb][2 hf + e] is row
    // g + 8 hf, column 8 nb + 2 (lane % 4) + e.
    float s[8][4] = {};
#pragma unroll
    for (int ks = 0; ks < 16; ks += 2) {
      std::uint32_t qa[2][4];
#pragma unroll
      for (int k2 = 0; k2 < 2; ++k2) {
        const int m = lane / 8, row = 16 * warp + lane % 8 + 8 * (m % 2);
        ldmatrix_x4(qa[k2], smem_addr(q_s + swz256(row, 16 * (ks + k2) + 8 * (m / 2))));
      }
#pragma unroll
      for (int nb = 0; nb < 8; ++nb) {
        std::uint32_t kb[4];
        ldmatrix_x4(kb, smem_addr(k_s + swz256(8 * nb + lane % 8, 16 * ks + 8 * (lane / 8))));
        const std::uint32_t b0[2] = {kb[0], kb[1]};
        const std::uint32_t b1[2] = {kb[2], kb[3]};
        mma_bf16(s[nb], qa[0], b0);
        mma_bf16(s[nb], qa[1], b1);
      }
    }
    if (prompt_tile_masked(pt, j)) mask_fragment_scores(s, kTile * j, row_position);
    // Online softmax per fragment row; P as FP16 A fragments.
    std::uint32_t pa[4][4];
    online_softmax_tile(s, sc, m_row, l_part, o, pa);
    cp_wait<0>();
    __syncthreads();
    if (j < last_tile) {
      page = next_page;
      stage_plane(k_s, k_plane, page, c.hkv, kvh, kTile * (j + 1), end);
      cp_commit();
    }
    // O += P.V over the page's four 16-token steps; one transposed x4 load
    // gives the B fragments of two 8-dimension blocks (lanes 16..31 address
    // the second).
#pragma unroll
    for (int ks = 0; ks < 4; ++ks) {
      const int token = 16 * ks + lane % 8 + 8 * ((lane % 16) / 8);
#pragma unroll
      for (int nb = 0; nb < 32; nb += 2) {
        std::uint32_t vb[4];
        ldmatrix_x4_t(vb, smem_addr(v_s + swz256(token, 8 * (nb + lane / 16))));
        const std::uint32_t v0[2] = {vb[0], vb[1]};
        const std::uint32_t v1[2] = {vb[2], vb[3]};
        mma_f16(o[nb], pa[ks], v0);
        mma_f16(o[nb + 1], pa[ks], v1);
      }
    }
  }

  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const float l = quad_sum(l_part[hf]);
    const int r = 16 * warp + g + 8 * hf;
    if (r >= rows) continue;
    small_t::store_pairs_bf16(out + ((q0 + r) * c.hq + h) * 256, o, hf, inverse_row_sum(l));
  }
}

}  // namespace ops::kernel::prompt
