#pragma once
// The flash kernel of packed attention (16 heads of 72 dims, no grouping) on
// tensor cores. Block (x, head) serves one query tile of one segment; warp w
// owns tile rows 16w..16w+15 and walks the segment's KV tiles with an FP32
// online softmax:
//   - Q, K and V rows are staged by 16-byte cp.async into 256-byte shared rows
//     (dims 72..127 zero), 16-byte chunk c of row r at chunk c ^ (r & 7), so
//     ldmatrix reads are conflict-free; rows at or past the segment end are
//     zero-filled. Q and K tile 0 go first; V tile j is copied while the
//     scores of tile j are formed, K tile j + 1 while P.V of tile j runs.
//   - Scores S = Q.K^T: BF16 m16n8k16 MMA over 5 k-steps (dims 0..79),
//     fragments by ldmatrix x4.
//   - Softmax in base 2 with the fixed factor c = scale * log2(e): the
//     maximum in score units, exponentials by ex2.approx of fma(s, c, -m c),
//     each thread keeping the partial row sum of its own columns.
//   - O += P.V: P rounded to BF16 straight from the score fragments into the
//     A operand, V by transposed ldmatrix, 9 blocks of 8 dims.
//   - One round-to-nearest reciprocal of the quad-summed row sum and one BF16
//     rounding per output element; padded rows are never stored.
// Requires 16-byte aligned operands and token strides (checked by the entry).
// Included only by the launch unit.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops::kernel {

inline constexpr int kPackedDim = 72;
inline constexpr int kPackedDimBlocks = 9;      // 8-dim column blocks of the output
inline constexpr int kPackedScoreSteps = 5;     // 16-dim k-steps of the scores (dims 0..79)
inline constexpr int kPackedRowElements = 128;  // one 256-byte shared row
inline constexpr int kPackedRowChunks = 16;     // 16-byte chunks of a shared row
// 1/sqrt(72) * log2(e) in single precision.
inline constexpr float kPackedExp2Factor = 0.17002323f;

// Element index of (row, col) in a swizzled tile of 128-element rows.
__device__ __forceinline__ int packed_attention_swz(int row, int col) {
  return row * kPackedRowElements + (col ^ ((row & 7) << 3));
}

__device__ __forceinline__ std::uint32_t packed_pack_bf16x2(float lo, float hi) {
  return static_cast<std::uint32_t>(drelix::float_to_bf16(lo)) |
         (static_cast<std::uint32_t>(drelix::float_to_bf16(hi)) << 16);
}

__device__ __forceinline__ float packed_quad_max(float x) {
  x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 2));
  return fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 1));
}

__device__ __forceinline__ float packed_quad_sum(float x) {
  x += __shfl_xor_sync(0xffffffffu, x, 2);
  return x + __shfl_xor_sync(0xffffffffu, x, 1);
}

// Issues the copies of `rows` token rows of one head from token `first` into
// the swizzled `tile`: chunks 0..8 carry dims 0..71; chunks 9..15 and rows at
// or past `end` are zero-filled (source size 0, source the tensor's base).
__device__ __forceinline__ void packed_attention_stage(std::uint16_t* tile, int rows,
                                                       const std::uint16_t* src, std::int64_t sh,
                                                       std::int64_t st, int head, std::int64_t first,
                                                       std::int64_t end) {
  for (int i = threadIdx.x; i < rows * kPackedRowChunks; i += blockDim.x) {
    const int r = i / kPackedRowChunks;
    const int c = i % kPackedRowChunks;
    const bool real = c < kPackedDimBlocks && first + r < end;
    const std::uint16_t* from = real ? src + head * sh + (first + r) * st + 8 * c : src;
    cp_async_zfill<16>(tile + packed_attention_swz(r, 8 * c), from, real ? 16u : 0u);
  }
}

template <int kQueryTile, int kKvTile>
__global__ void __launch_bounds__(2 * kQueryTile, 128 / kQueryTile)
    packed_attention_flash_kernel(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                                  const PackedAttentionTile* tiles, int T, int S, __nv_bfloat16* out,
                                  std::int64_t q_sd, std::int64_t q_sh, std::int64_t q_st, std::int64_t k_sd,
                                  std::int64_t k_sh, std::int64_t k_st, std::int64_t v_sd, std::int64_t v_sh,
                                  std::int64_t v_st) {
  static_assert(kQueryTile == kKvTile, "square tiles only");
  static_assert(kKvTile % 16 == 0, "KV tiles are whole k-steps");
  constexpr int kColumnBlocks = kKvTile / 8;
  (void)q_sd, (void)k_sd, (void)v_sd;  // dims are contiguous (checked by the entry)
  std::uint16_t* const q_s = dynamic_shared<std::uint16_t>();
  std::uint16_t* const k_s = q_s + kQueryTile * kPackedRowElements;
  std::uint16_t* const v_s = k_s + kKvTile * kPackedRowElements;
  const auto* qb = reinterpret_cast<const std::uint16_t*>(q);
  const auto* kb = reinterpret_cast<const std::uint16_t*>(k);
  const auto* vb = reinterpret_cast<const std::uint16_t*>(v);

  const int head = blockIdx.y;
  std::int64_t q_start, seg_start, seg_end;
  if (tiles != nullptr) {
    const PackedAttentionTile d = tiles[blockIdx.x];
    if (d.q_start < 0) return;
    q_start = d.q_start;
    seg_start = d.seg_start;
    seg_end = d.seg_end;
  } else {
    const int tiles_per_segment = (S + kQueryTile - 1) / kQueryTile;
    const int segment = blockIdx.x / tiles_per_segment;
    seg_start = static_cast<std::int64_t>(segment) * S;
    q_start = seg_start + static_cast<std::int64_t>(blockIdx.x % tiles_per_segment) * kQueryTile;
    seg_end = seg_start + S;
  }
  if (seg_end > T) seg_end = T;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int g = lane / 4, q4 = lane % 4;

  packed_attention_stage(q_s, kQueryTile, qb, q_sh, q_st, head, q_start, seg_end);
  cp_commit();
  packed_attention_stage(k_s, kKvTile, kb, k_sh, k_st, head, seg_start, seg_end);
  cp_commit();

  const bool full_rows = q_start + kQueryTile <= seg_end;
  std::int64_t row_token[2];
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) row_token[hf] = q_start + 16 * warp + g + 8 * hf;
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_part[2] = {0.0f, 0.0f};  // this thread's columns; quad-summed at the end
  float o[kPackedDimBlocks][4] = {};

  const std::int64_t kv_tiles = (seg_end - seg_start + kKvTile - 1) / kKvTile;
  for (std::int64_t j = 0; j < kv_tiles; ++j) {
    const std::int64_t kv0 = seg_start + j * kKvTile;
    cp_wait<0>();
    __syncthreads();
    packed_attention_stage(v_s, kKvTile, vb, v_sh, v_st, head, kv0, seg_end);
    cp_commit();

    // Scores of the warp's 16 rows: s[nb][2 hf + e] is row g + 8 hf, column
    // 8 nb + 2 q4 + e of the tile.
    float s[kColumnBlocks][4] = {};
#pragma unroll
    for (int ks = 0; ks < kPackedScoreSteps; ++ks) {
      std::uint32_t qa[4];
      const int m = lane / 8;
      ldmatrix_x4(qa, smem_addr(q_s + packed_attention_swz(16 * warp + lane % 8 + 8 * (m % 2),
                                                           16 * ks + 8 * (m / 2))));
#pragma unroll
      for (int nb = 0; nb < kColumnBlocks; nb += 2) {
        std::uint32_t kf[4];
        ldmatrix_x4(kf, smem_addr(k_s + packed_attention_swz(8 * (nb + lane / 16) + lane % 8,
                                                             16 * ks + 8 * ((lane / 8) % 2))));
        const std::uint32_t b0[2] = {kf[0], kf[1]};
        const std::uint32_t b1[2] = {kf[2], kf[3]};
        mma_bf16(s[nb], qa, b0);
        mma_bf16(s[nb + 1], qa, b1);
      }
    }
    // The mask, only on tiles that cross the segment end.
    if (!(full_rows && kv0 + kKvTile <= seg_end)) {
#pragma unroll
      for (int nb = 0; nb < kColumnBlocks; ++nb) {
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          const std::int64_t column = kv0 + 8 * nb + 2 * q4 + e % 2;
          if (column >= seg_end || row_token[e / 2] >= seg_end) s[nb][e] = -INFINITY;
        }
      }
    }
    // Online softmax per fragment row; P as BF16 A fragments.
    std::uint32_t pa[kKvTile / 16][4];
#pragma unroll
    for (int hf = 0; hf < 2; ++hf) {
      float tile_max = -INFINITY;
#pragma unroll
      for (int nb = 0; nb < kColumnBlocks; ++nb)
        tile_max = fmaxf(tile_max, fmaxf(s[nb][2 * hf], s[nb][2 * hf + 1]));
      const float m_new = fmaxf(m_row[hf], packed_quad_max(tile_max));
      const float neg_mc = -(m_new * kPackedExp2Factor);
      // Rows past the segment end stay at -inf; they are never stored.
      const float alpha =
          m_row[hf] == -INFINITY ? 0.0f : ex2_approx(fmaf(m_row[hf], kPackedExp2Factor, neg_mc));
      float sum = 0.0f;
#pragma unroll
      for (int nb = 0; nb < kColumnBlocks; ++nb) {
        float p[2];
#pragma unroll
        for (int e = 0; e < 2; ++e) {
          const float x = s[nb][2 * hf + e];
          p[e] = x == -INFINITY ? 0.0f : ex2_approx(fmaf(x, kPackedExp2Factor, neg_mc));
          sum += p[e];
        }
        // Column block nb is k-step nb / 2, register hf + 2 (nb % 2).
        pa[nb / 2][hf + 2 * (nb % 2)] = packed_pack_bf16x2(p[0], p[1]);
      }
      l_part[hf] = fmaf(l_part[hf], alpha, sum);
      m_row[hf] = m_new;
#pragma unroll
      for (int nb = 0; nb < kPackedDimBlocks; ++nb) {
        o[nb][2 * hf] *= alpha;
        o[nb][2 * hf + 1] *= alpha;
      }
    }
    cp_wait<0>();
    __syncthreads();
    if (j + 1 < kv_tiles) {
      packed_attention_stage(k_s, kKvTile, kb, k_sh, k_st, head, kv0 + kKvTile, seg_end);
      cp_commit();
    }
    // O += P.V over the tile's 16-token steps: column blocks in pairs by
    // transposed ldmatrix x4, the ninth by x2.
#pragma unroll
    for (int ks = 0; ks < kKvTile / 16; ++ks) {
      const int token = 16 * ks + lane % 8 + 8 * ((lane / 8) % 2);
#pragma unroll
      for (int nb = 0; nb + 1 < kPackedDimBlocks; nb += 2) {
        std::uint32_t vf[4];
        ldmatrix_x4_t(vf, smem_addr(v_s + packed_attention_swz(token, 8 * (nb + lane / 16))));
        const std::uint32_t b0[2] = {vf[0], vf[1]};
        const std::uint32_t b1[2] = {vf[2], vf[3]};
        mma_bf16(o[nb], pa[ks], b0);
        mma_bf16(o[nb + 1], pa[ks], b1);
      }
      std::uint32_t vf[2];
      ldmatrix_x2_t(vf, smem_addr(v_s + packed_attention_swz(token, 8 * (kPackedDimBlocks - 1))));
      mma_bf16(o[kPackedDimBlocks - 1], pa[ks], vf);
    }
  }

  auto* o_bits = reinterpret_cast<std::uint16_t*>(out);
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const float l = packed_quad_sum(l_part[hf]);
    if (row_token[hf] >= seg_end) continue;
    const float inv = l > 0.0f ? __frcp_rn(l) : 0.0f;
    std::uint16_t* row = o_bits + (row_token[hf] * 16 + head) * kPackedDim + 2 * q4;
#pragma unroll
    for (int nb = 0; nb < kPackedDimBlocks; ++nb) {
      store_vec(row + 8 * nb, packed_pack_bf16x2(o[nb][2 * hf] * inv, o[nb][2 * hf + 1] * inv));
    }
  }
}

}  // namespace ops::kernel
