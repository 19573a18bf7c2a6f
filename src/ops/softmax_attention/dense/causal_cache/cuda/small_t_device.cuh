#pragma once
// Device pieces shared by the tensor-core small-T partial kernels over a bf16
// or int8 paged cache: the launch's run-time shape, the partial layout and
// its empty form, the block set-up (rows, valid count, context extent from the
// last valid row, active splits, split range, block-table row), the split's
// page list, the chunk swizzles of the shared tiles, quad reductions and the
// warp form of the 256-point Hadamard rotation. Included only by .cu units.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/softmax_attention/causal_split_rules.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops::kernel::small_t {

inline constexpr float kLog2e = 1.44269502f;
inline constexpr unsigned kFullMask = 0xffffffffu;
inline constexpr int kPageList = 64;  // pages of one split kept in shared memory

// Run-time shape of one launch: R rows per sequence, S split slots (the
// grid's y extent) and the two flags that change only addressing.
struct SmallTLaunch {
  int rows = 0;
  int splits = 0;
  bool batched = false;
  bool row_limit = false;
};

template <int Hq>
struct Heads {
  static constexpr int kHkv = Hq == 24 ? 4 : 2;
  static constexpr int kG = Hq / kHkv;
};

// Index of the statistics of (sequence z, slot s, row t, head) in the
// partials; the accumulators are at that index times 256.
template <int Hq>
__device__ __forceinline__ std::int64_t stat_index(const SmallTLaunch& c, int z, int s, int t, int head) {
  return ((static_cast<std::int64_t>(z) * c.splits + s) * c.rows + t) * Hq + head;
}

// The empty partial of every row and head of the block: max -inf, sum 0,
// accumulators 0.
template <int Hq>
__device__ void write_empty_partial(const SmallTLaunch& c, const detail::CausalSmallTArgs& a, int z, int s,
                                    int kvh) {
  constexpr int G = Heads<Hq>::kG;
  auto* mx = reinterpret_cast<float*>(a.partial_max);
  auto* sm = reinterpret_cast<float*>(a.partial_sum);
  auto* acc = reinterpret_cast<float*>(a.partial_acc);
  for (int i = threadIdx.x; i < c.rows * G * 256; i += blockDim.x) {
    const int pair = i / 256;
    const std::int64_t at = stat_index<Hq>(c, z, s, pair / G, kvh * G + pair % G);
    acc[at * 256 + i % 256] = 0.0f;
    if (i % 256 == 0) {
      mx[at] = -INFINITY;
      sm[at] = 0.0f;
    }
  }
}

// What a block attends once its set-up has passed.
struct SmallTBlock {
  std::int64_t row0 = 0;        // first query row of the sequence in this launch
  int valid_rows = 0;           // rows whose new K/V the append form stores
  CausalSplitRange range;       // the block's positions [begin, end)
  std::int64_t first_page = 0;  // logical page of range.begin
  const std::int32_t* table = nullptr;
};

// The block's set-up. Returns false when the block has nothing to attend: a
// slot past the active count writes nothing; no valid rows, bad positions
// or an empty range write the empty partial. The context extent comes from
// the last valid row (filler rows may carry any position).
template <int Hq, bool kInt8>
__device__ bool start_block(const SmallTLaunch& c, const detail::CausalSmallTArgs& a, int kv_tile, int z,
                            int s, int kvh, SmallTBlock& b) {
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  b.row0 = (c.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + a.row_begin;
  std::int64_t kvrow = 0;
  if (a.table_rows != 0) {
    kvrow = checked_device_index(reinterpret_cast<const std::int32_t*>(a.table_rows)[c.batched ? z : 0],
                                 a.table_height, "KV table row");
  }
  b.valid_rows = c.rows;
  if (c.row_limit) {
    const std::int64_t v =
        static_cast<std::int64_t>(reinterpret_cast<const std::int32_t*>(a.valid_columns)[c.batched ? z : 0]) -
        a.row_begin;
    if (v <= 0) {
      write_empty_partial<Hq>(c, a, z, s, kvh);
      return false;
    }
    b.valid_rows = static_cast<int>(v < c.rows ? v : c.rows);
  }
  const std::int32_t p_first = positions[b.row0];
  const std::int32_t p_last = positions[b.row0 + b.valid_rows - 1];
  if (p_first < 0 || p_last < 0 || p_last >= a.max_context) {
    write_empty_partial<Hq>(c, a, z, s, kvh);
    return false;
  }
  const std::int64_t l = static_cast<std::int64_t>(p_last) + 1;
  const int active = split_rules::active_splits(Hq, kInt8, l, c.rows, c.splits);
  if (s >= active) return false;
  b.range = split_rules::split_range(l, active, kv_tile, s);
  if (b.range.begin >= b.range.end) {
    write_empty_partial<Hq>(c, a, z, s, kvh);
    return false;
  }
  b.first_page = b.range.begin >> 6;
  b.table = reinterpret_cast<const std::int32_t*>(a.block_table) + kvrow * a.table_stride;
  return true;
}

// The physical page of logical page `logical` of the sequence's table row,
// both reads bounds-checked.
__device__ __forceinline__ std::int64_t table_page(const detail::CausalSmallTArgs& a, const SmallTBlock& b,
                                                   std::int64_t logical) {
  const std::int64_t entry = checked_device_index(logical, a.table_stride, "logical page");
  return checked_device_index(b.table[entry], a.pages, "block-table entry");
}

// Fills `pages_s` with the physical pages of the split's first kPageList
// logical pages. Requires a barrier before the list is read.
__device__ __forceinline__ void load_page_list(const detail::CausalSmallTArgs& a, const SmallTBlock& b,
                                               std::int32_t* pages_s) {
  const std::int64_t count = ((b.range.end - 1) >> 6) - b.first_page + 1;
  for (int i = threadIdx.x; i < count && i < kPageList; i += blockDim.x) {
    pages_s[i] = static_cast<std::int32_t>(table_page(a, b, b.first_page + i));
  }
}

// The physical page of logical page `logical` of the split: from the list,
// or from the table past its end (a split never spans more pages than the
// list holds at the admitted envelopes).
__device__ __forceinline__ std::int64_t split_page(const detail::CausalSmallTArgs& a, const SmallTBlock& b,
                                                   const std::int32_t* pages_s, std::int64_t logical) {
  const std::int64_t i = logical - b.first_page;
  return i < kPageList ? pages_s[i] : table_page(a, b, logical);
}

// Element offset of (page, head, slot) in a plane of `width` elements per row.
__device__ __forceinline__ std::int64_t plane_row(std::int64_t page, int hkv, int head, std::int64_t slot,
                                                  int width) {
  return ((page * hkv + head) * 64 + slot) * width;
}

// Swizzled element of a 256-wide 16-bit shared row: 16-byte chunks XOR the
// row's low three bits.
__device__ __forceinline__ int swz256(int row, int col) { return row * 256 + (col ^ ((row & 7) << 3)); }

// Issues the 16-byte copies of one 64-slot KV tile whose rows hold Chunks
// chunks, strided over the block's threads: chunk c of slot s goes from
// `source(s, c)` to `dest(s, c)` when the slot's position first + s lies
// before `end`; the chunks of the other slots are zeroed.
template <int Chunks, typename Dest, typename Source>
__device__ __forceinline__ void stage_tile_rows(std::int64_t first, std::int64_t end, Dest dest,
                                                Source source) {
  for (int i = static_cast<int>(threadIdx.x); i < 64 * Chunks; i += static_cast<int>(blockDim.x)) {
    const int slot = i / Chunks, chunk = i % Chunks;
    auto* d = dest(slot, chunk);
    if (first + slot < end) {
      cp_async<16, Cache::L2Only>(d, source(slot, chunk));
    } else {
      store_vec(d, make_uint4(0, 0, 0, 0));
    }
  }
}

// Maximum and sum over the four lanes of a quad.
__device__ __forceinline__ float quad_max(float x) {
  x = fmaxf(x, __shfl_xor_sync(kFullMask, x, 2));
  return fmaxf(x, __shfl_xor_sync(kFullMask, x, 1));
}
__device__ __forceinline__ float quad_sum(float x) {
  x += __shfl_xor_sync(kFullMask, x, 2);
  return x + __shfl_xor_sync(kFullMask, x, 1);
}
__device__ __forceinline__ float warp_max(float x) {
  for (int mask = 16; mask > 0; mask >>= 1) x = fmaxf(x, __shfl_xor_sync(kFullMask, x, mask));
  return x;
}

// The normalised 256-point Hadamard rotation of one row held by a warp, lane
// l holding elements l + 32j: the stages in increasing bit order (five
// across lanes, three in registers), then the 1/16 scale; the same additions
// as the host rotation.
__device__ __forceinline__ void warp_hadamard256(float (&x)[8]) {
  const int lane = threadIdx.x & 31;
  for (int mask = 1; mask < 32; mask <<= 1) {
    for (int j = 0; j < 8; ++j) {
      const float other = __shfl_xor_sync(kFullMask, x[j], mask);
      x[j] = (lane & mask) != 0 ? other - x[j] : x[j] + other;
    }
  }
  for (int bit = 1; bit < 8; bit <<= 1) {
    for (int j = 0; j < 8; ++j) {
      if ((j & bit) != 0) continue;
      const float lo = x[j];
      const float hi = x[j | bit];
      x[j] = lo + hi;
      x[j | bit] = lo - hi;
    }
  }
  for (int j = 0; j < 8; ++j) x[j] *= 0.0625f;
}

// Two floats as a pair of FP16 values (round to nearest even), the first in
// the low half.
__device__ __forceinline__ std::uint32_t pack_f16x2(float lo, float hi) {
  return static_cast<std::uint32_t>(drelix::float_to_fp16(lo)) |
         (static_cast<std::uint32_t>(drelix::float_to_fp16(hi)) << 16);
}

// The online-softmax step of one fragment row over a tile: x holds the
// row's masked scores of this lane (-inf where masked). Updates m and l,
// turns x into probabilities and returns alpha, the rescale of the old
// accumulators.
template <int N>
__device__ __forceinline__ float online_softmax_row(float (&x)[N], float& m, float& l) {
  float tile_max = -INFINITY;
  for (int j = 0; j < N; ++j) tile_max = fmaxf(tile_max, x[j]);
  tile_max = quad_max(tile_max);
  const float m_new = fmaxf(m, tile_max);
  const float alpha = m == -INFINITY ? 0.0f : ex2_approx((m - m_new) * kLog2e);
  float row_sum = 0.0f;
  for (int j = 0; j < N; j += 2) {
    for (int k = j; k < j + 2; ++k) {
      x[k] = (m_new == -INFINITY || x[k] == -INFINITY) ? 0.0f : ex2_approx((x[k] - m_new) * kLog2e);
    }
    row_sum += x[j] + x[j + 1];
  }
  l = fmaf(l, alpha, quad_sum(row_sum));
  m = m_new;
  return alpha;
}

// O += P.V for one warp: P the 16 x kTile FP16 probabilities of its row
// block (`p_rows`, row pitch kTile, 16-byte chunks XOR row & 3), V the
// tile's FP16 values [kTile][256] (swizzled rows), over NB 8-dimension
// blocks from dimension dim0.
template <int kTile, int NB>
__device__ __forceinline__ void accumulate_pv(float (&o)[NB][4], const std::uint16_t* p_rows,
                                              const std::uint16_t* v_s, int dim0) {
  const int lane = threadIdx.x & 31;
  for (int ks = 0; ks < kTile / 16; ++ks) {
    std::uint32_t pa[4];
    const int m = lane / 8, row = lane % 8 + 8 * (m % 2), col = 16 * ks + 8 * (m / 2);
    ldmatrix_x4(pa, smem_addr(p_rows + row * kTile + (col ^ ((row & 3) << 3))));
    const int token = 16 * ks + lane % 8 + 8 * ((lane % 16) / 8);
    for (int nb = 0; nb < NB; ++nb) {
      std::uint32_t vb[2];
      ldmatrix_x2_t(vb, smem_addr(v_s + swz256(token, dim0 + 8 * nb)));
      mma_f16(o[nb], pa, vb);
    }
  }
}

// Stores fragment row g + 8 hf of a warp's normalised accumulators (NB
// 8-dimension blocks from `row`, lane pairs 2 (lane mod 4)) as BF16 pairs.
template <int NB>
__device__ __forceinline__ void store_pairs_bf16(std::uint16_t* row, const float (&o)[NB][4], int hf,
                                                 float inv) {
  const int q4 = threadIdx.x & 3;
#pragma unroll
  for (int nb = 0; nb < NB; ++nb) {
    const std::uint32_t pair =
        static_cast<std::uint32_t>(drelix::float_to_bf16(o[nb][2 * hf] * inv)) |
        (static_cast<std::uint32_t>(drelix::float_to_bf16(o[nb][2 * hf + 1] * inv)) << 16);
    store_vec(row + 8 * nb + 2 * q4, pair);
  }
}

// Stores one warp's partial: the accumulators of its fragment rows (M-rows
// row_base + lane/4 and + 8 below `rows`) over NB 8-dimension blocks from
// dim0, and with `stats` the rows' maxima and sums.
template <int Hq, int NB>
__device__ __forceinline__ void store_partial_rows(const SmallTLaunch& c, const detail::CausalSmallTArgs& a,
                                                   int z, int s, int kvh, int row_base, int rows, bool stats,
                                                   const float (&m_row)[2], const float (&l_row)[2],
                                                   const float (&o)[NB][4], int dim0) {
  constexpr int G = Heads<Hq>::kG;
  const int lane = threadIdx.x & 31, g = lane / 4, q4 = lane % 4;
  auto* acc_out = reinterpret_cast<float*>(a.partial_acc);
  for (int hf = 0; hf < 2; ++hf) {
    const int r = row_base + g + 8 * hf;
    if (r >= rows) continue;
    const std::int64_t at = stat_index<Hq>(c, z, s, r / G, kvh * G + r % G);
    if (stats && q4 == 0) {
      reinterpret_cast<float*>(a.partial_max)[at] = m_row[hf];
      reinterpret_cast<float*>(a.partial_sum)[at] = l_row[hf];
    }
    for (int nb = 0; nb < NB; ++nb) {
      store_vec(acc_out + at * 256 + dim0 + 8 * nb + 2 * q4, make_float2(o[nb][2 * hf], o[nb][2 * hf + 1]));
    }
  }
}

// The merge weights of one (row, head): thread i stands for split i. M is
// the block maximum of the active splits' maxima (warp butterflies, then
// warp 0 over the 8 warps' values); w_i = expf(m_i - M) where split i holds
// mass; the total of l_i w_i is the block sum (shuffle-down within each
// warp, then warp 0 over 8 lanes). weights[i] = w_i for the active splits
// when the total is positive, else 0. Returns the total; ends on a barrier.
__device__ __forceinline__ float merge_weights(int active, const float* mx, const float* sm,
                                               std::int64_t stat0, std::int64_t stat_stride, float* weights,
                                               float* warp_values, float* scalars) {
  const int tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  const std::int64_t at = stat0 + tid * stat_stride;
  const float m_i = tid < active ? mx[at] : -INFINITY;
  float big = warp_max(m_i);
  if (lane == 0) warp_values[warp] = big;
  __syncthreads();
  if (warp == 0) {
    big = warp_max(lane < 8 ? warp_values[lane] : -INFINITY);
    if (lane == 0) scalars[0] = big;
  }
  __syncthreads();
  big = scalars[0];
  const float l_i = tid < active ? sm[at] : 0.0f;
  const float w_i = (l_i > 0.0f && big != -INFINITY) ? expf(m_i - big) : 0.0f;
  float total = warp_reduce_sum<32>(l_i * w_i);
  if (lane == 0) warp_values[warp] = total;
  __syncthreads();
  if (warp == 0) {
    total = warp_reduce_sum<8>(lane < 8 ? warp_values[lane] : 0.0f);
    if (lane == 0) scalars[1] = total;
  }
  __syncthreads();
  total = scalars[1];
  if (tid < active) weights[tid] = total > 0.0f ? w_i : 0.0f;
  __syncthreads();
  return total;
}

}  // namespace ops::kernel::small_t
