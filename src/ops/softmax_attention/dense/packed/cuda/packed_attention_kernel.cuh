#pragma once
// The flash kernel of packed attention (16 heads of 72 dims, no grouping):
// block (x, head) serves one query tile of one segment and walks the
// segment's KV tiles with an FP32 online softmax. A straightforward form:
// two threads per query row, each holding 36 of the 72 output dims, scores
// and products in FP32 on the CUDA cores; the rounding points are those of
// the host reference (BF16 operands, maximum in score units, exponentials
// by ex2.approx of fma(s, c, -m*c), probabilities rounded to BF16 before the
// product with V, one round-to-nearest reciprocal of the row sum, BF16
// output). Operands are read element by element, so any even token stride
// and any 2-byte-aligned view is served. Included only by the launch unit.

#include <cuda_bf16.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops::kernel {

inline constexpr int kPackedDim = 72;
inline constexpr int kPackedHalfDim = 36;
inline constexpr int kPackedRowElements = 128;  // one 256-byte shared row
// 1/sqrt(72) * log2(e) in single precision.
inline constexpr float kPackedExp2Factor = 0.17002323f;

__device__ __forceinline__ float packed_exp2_approx(float x) { return ::ops::ex2_approx(x); }

__device__ __forceinline__ std::uint16_t packed_bits(const __nv_bfloat16* base, std::int64_t offset) {
  return __bfloat16_as_ushort(base[offset]);
}

// Copies `rows` tokens from `first` of one head into a shared tile of
// 128-element rows; rows at or beyond `end` are zero.
__device__ __forceinline__ void packed_stage_rows(std::uint16_t* tile, int rows, const __nv_bfloat16* src,
                                                  std::int64_t sd, std::int64_t sh, std::int64_t st, int head,
                                                  std::int64_t first, std::int64_t end) {
  for (int i = threadIdx.x; i < rows * kPackedDim; i += blockDim.x) {
    const int r = i / kPackedDim;
    const int d = i - r * kPackedDim;
    const std::int64_t token = first + r;
    tile[r * kPackedRowElements + d] = token < end ? packed_bits(src, d * sd + head * sh + token * st) : 0;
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
  std::uint16_t* packed_shared = ::ops::dynamic_shared<std::uint16_t>();
  std::uint16_t* q_tile = packed_shared;
  std::uint16_t* k_tile = q_tile + kQueryTile * kPackedRowElements;
  std::uint16_t* v_tile = k_tile + kKvTile * kPackedRowElements;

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

  packed_stage_rows(q_tile, kQueryTile, q, q_sd, q_sh, q_st, head, q_start, seg_end);
  const int row = threadIdx.x >> 1;
  const int half = threadIdx.x & 1;
  const int dim0 = half * kPackedHalfDim;
  __syncthreads();
  float q_row[kPackedHalfDim];
  for (int d = 0; d < kPackedHalfDim; ++d) {
    q_row[d] = drelix::bf16_to_float(q_tile[row * kPackedRowElements + dim0 + d]);
  }

  float acc[kPackedHalfDim];
  for (int d = 0; d < kPackedHalfDim; ++d) acc[d] = 0.0f;
  float m = -INFINITY;
  float l = 0.0f;
  float score[kKvTile];
  const std::int64_t kv_tiles = (seg_end - seg_start + kKvTile - 1) / kKvTile;
  for (std::int64_t j = 0; j < kv_tiles; ++j) {
    const std::int64_t kv0 = seg_start + j * kKvTile;
    __syncthreads();  // the previous tile is no longer read
    packed_stage_rows(k_tile, kKvTile, k, k_sd, k_sh, k_st, head, kv0, seg_end);
    packed_stage_rows(v_tile, kKvTile, v, v_sd, v_sh, v_st, head, kv0, seg_end);
    __syncthreads();

    float tile_max = -INFINITY;
#pragma unroll
    for (int c = 0; c < kKvTile; ++c) {
      const std::uint16_t* key = k_tile + c * kPackedRowElements + dim0;
      float partial = 0.0f;
      for (int d = 0; d < kPackedHalfDim; ++d)
        partial = fmaf(q_row[d], drelix::bf16_to_float(key[d]), partial);
      const float s = partial + __shfl_xor_sync(0xffffffffu, partial, 1);
      score[c] = kv0 + c < seg_end ? s : -INFINITY;
      tile_max = fmaxf(tile_max, score[c]);
    }
    const float m_new = fmaxf(m, tile_max);
    const float neg_mc = -(m_new * kPackedExp2Factor);
    const float alpha = packed_exp2_approx(fmaf(m, kPackedExp2Factor, neg_mc));
    float sum = 0.0f;
#pragma unroll
    for (int c = 0; c < kKvTile; ++c) {
      const float p =
          score[c] == -INFINITY ? 0.0f : packed_exp2_approx(fmaf(score[c], kPackedExp2Factor, neg_mc));
      sum += p;
      score[c] = drelix::bf16_to_float(drelix::float_to_bf16(p));
    }
    l = fmaf(l, alpha, sum);
    for (int d = 0; d < kPackedHalfDim; ++d) acc[d] *= alpha;
#pragma unroll
    for (int c = 0; c < kKvTile; ++c) {
      const std::uint16_t* value = v_tile + c * kPackedRowElements + dim0;
      for (int d = 0; d < kPackedHalfDim; ++d)
        acc[d] = fmaf(score[c], drelix::bf16_to_float(value[d]), acc[d]);
    }
    m = m_new;
  }

  const std::int64_t token = q_start + row;
  if (token >= seg_end) return;
  const float inv = l > 0.0f ? __frcp_rn(l) : 0.0f;
  __nv_bfloat16* o = out + (token * 16 + head) * kPackedDim + dim0;
  for (int d = 0; d < kPackedHalfDim; ++d) o[d] = __ushort_as_bfloat16(drelix::float_to_bf16(acc[d] * inv));
}

}  // namespace ops::kernel
