#pragma once
// Sliced-K tensor-core kernel of the grouped nibble formats (Q4, Q5, Q6): a
// block computes R weight rows x P tokens over the whole K, walked in steps
// of W groups of 64 of which warp w takes group step x W + w. Per step the
// block stages every tile row's codes, high bits and scales of the step and
// each warp's 64 activations of the tile's tokens (16-byte chunks swizzled
// by the token's low three bits). A warp builds its A fragments from the
// codes as exact integers, multiplies them with the activations on the
// tensor cores into group sums that start at zero, and folds each group
// into its running FP32 total with the row's FP16 scale: total =
// fma(group sum, scale, total). The warps' totals meet in shared memory
// (reduction 0: warp 0 adds warps 1 .. W-1 in order; 1: pairwise) and warp
// 0 finishes the tile.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_schedules.h"
#include "ops/linear/common/sliced_k_pipeline.cuh"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

// Bytes of one pipeline stage: codes, high bits and scales of R rows x W
// groups, then W x M tokens of 64 activations.
template <int HB, int R, int M, int W>
struct NibbleSlicedKLayout {
  static constexpr int kCodeBytes = R * W * 32;
  static constexpr int kHighBytes = R * W * 8 * HB;
  static constexpr int kScaleBytes = (R * W * 2 + 15) / 16 * 16;
  static constexpr int kActivationOffset = kCodeBytes + kHighBytes + kScaleBytes;
  static constexpr int kStageBytes = kActivationOffset + W * M * 128;
};

__device__ __forceinline__ int nibble_sliced_k_swizzle(int chunk, int token) { return chunk ^ (token & 7); }

// Warp 0 ends with the sum of the W warps' totals, added in warp order.
template <int F>
__device__ __forceinline__ bool nibble_sliced_k_reduce_in_order(float (&total)[F][4], unsigned char* scratch,
                                                                int warp, int warps, int lane) {
  auto region = [&](int w, int f) {
    return reinterpret_cast<float*>(scratch + (w * F + f) * 512 + lane * 16);
  };
  __syncthreads();
  if (warp != 0) {
#pragma unroll
    for (int f = 0; f < F; ++f)
      store_vec<float>(region(warp, f), make_float4(total[f][0], total[f][1], total[f][2], total[f][3]));
  }
  __syncthreads();
  if (warp != 0) return false;
  for (int w = 1; w < warps; ++w) {
#pragma unroll
    for (int f = 0; f < F; ++f) {
      const float4 v = load_vec<float4>(region(w, f));
      total[f][0] += v.x;
      total[f][1] += v.y;
      total[f][2] += v.z;
      total[f][3] += v.w;
    }
  }
  return true;
}

// Epilogues that finish warp 0's reduced 16-row fragments themselves set
// kStoresFragments and take them with store_fragment<NT>(output, totals,
// block, first output token, valid tokens, N, lane); lane l holds tile rows
// l / 4 (values 0, 1) and l / 4 + 8 (values 2, 3) of tokens 8 j + 2 (l % 4)
// and the next, fragment j.
template <typename Epilogue, typename = void>
inline constexpr bool kNibbleFragmentEpilogue = false;
template <typename Epilogue>
inline constexpr bool kNibbleFragmentEpilogue<Epilogue, std::void_t<decltype(Epilogue::kStoresFragments)>> =
    Epilogue::kStoresFragments;

// `o.x` is the slice's first token and `o.tokens` its count; output tokens
// are numbered from `offset`. Aligned: whole row tiles, K = padded K, whole
// steps and scale rows whose step pieces are single copies. Complete: whole
// token tiles.
template <int HB, typename Schedule, bool Aligned, bool Complete, typename Output, typename Epilogue>
__global__ void __launch_bounds__(Schedule::kShape.warps * 32, Schedule::kShape.min_blocks)
    nibble_sliced_k_mma_kernel(Q5LinearOperands o, Output output, Epilogue epilogue, int offset) {
  constexpr NibbleSlicedKShape S = Schedule::kShape;
  constexpr int R = S.row_tile, M = S.mma_tokens, W = S.warps, P = S.token_tile;
  constexpr int MT = R / 16, NT = M / 8;
  using L = NibbleSlicedKLayout<HB, R, M, W>;
  constexpr int kShared = S.stages * L::kStageBytes;
  static_assert(kShared <= 49152, "sliced-K stages fit static shared memory");
  static_assert(W * MT * NT * 512 <= kShared, "the reduction fits the stages");
  constexpr Cache kWCache = static_cast<Cache>(S.weight_cache);
  constexpr Cache kXCache = static_cast<Cache>(S.activation_cache);
  __shared__ __align__(16) unsigned char smem[kShared];

  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int g = lane / 4, q = lane % 4;
  const int row0 = static_cast<int>(blockIdx.x) * R;
  const int token0 = static_cast<int>(blockIdx.y) * P;
  const int valid = Complete ? P : (o.tokens - token0 < P ? o.tokens - token0 : P);
  const std::int64_t k = S.static_k != 0 ? S.static_k : o.k;
  const std::int64_t padded_k = S.static_k != 0 ? S.static_k : o.padded_k;
  const int groups = static_cast<int>((k + 63) / 64);
  const int steps = S.static_k != 0 ? S.static_k / (64 * W) : (groups + W - 1) / W;
  const int row_groups = static_cast<int>(padded_k / 64);
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* high = reinterpret_cast<const unsigned char*>(o.high);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x) + static_cast<std::int64_t>(token0) * k;
  auto row_valid = [&](int i) { return Aligned || row0 + i < o.rows; };

  auto copy_step = [&](int step, int stage) {
    unsigned char* base = smem + stage * L::kStageBytes;
    for (int n = thread; n < R * W * 2; n += W * 32) {
      const int i = n / (2 * W), wg = n / 2 % W, half = n % 2;
      const int group = step * W + wg;
      const bool inside = row_valid(i) && (Aligned || group < groups);
      const std::int64_t row = inside ? nibble_weight_row(epilogue, row0, i) : 0;
      cp_async_zfill<16, kWCache>(base + (i * W + wg) * 32 + half * 16,
                                  codes + row * (padded_k / 2) + (inside ? group : 0) * 32 + half * 16,
                                  inside ? 16u : 0u);
      // High bits: 8 HB bytes per row and group, copied by the first half.
      if constexpr (HB == 2) {
        if (half == 0) {
          cp_async_zfill<16, kWCache>(base + L::kCodeBytes + (i * W + wg) * 16,
                                      high + row * (padded_k / 4) + (inside ? group : 0) * 16,
                                      inside ? 16u : 0u);
        }
      } else if constexpr (HB == 1) {
        if (half == 0) {
          cp_async_zfill<8>(base + L::kCodeBytes + (i * W + wg) * 8,
                            high + row * (padded_k / 8) + (inside ? group : 0) * 8, inside ? 8u : 0u);
        }
      }
    }
    // Scales: the step's W FP16 values of each row, in 4-byte pieces.
    unsigned char* scale_tile = base + L::kCodeBytes + L::kHighBytes;
    for (int n = thread; n < R * (W / 2); n += W * 32) {
      const int i = n / (W / 2), piece = n % (W / 2);
      const int group = step * W + 2 * piece;
      const bool inside = row_valid(i) && (Aligned || group + 2 <= row_groups);
      const std::int64_t row = inside ? nibble_weight_row(epilogue, row0, i) : 0;
      cp_async_zfill<4>(scale_tile + (i * W + 2 * piece) * 2,
                        scales + row * (padded_k / 32) + (inside ? group : 0) * 2, inside ? 4u : 0u);
    }
    // Activations: each warp its group's 64 columns of the tile's tokens.
    unsigned char* act = base + L::kActivationOffset;
    for (int n = thread; n < W * M * 8; n += W * 32) {
      const int wg = n / (M * 8), t = n / 8 % M, chunk = n % 8;
      const std::int64_t column = static_cast<std::int64_t>(step * W + wg) * 64 + 8 * chunk;
      const bool inside = t < P && (Complete || t < valid) && (Aligned || column < k);
      cp_async_zfill<16, kXCache>(act + (wg * M + t) * 128 + nibble_sliced_k_swizzle(chunk, t) * 16,
                                  inside ? x + t * k + column : x, inside ? 16u : 0u);
    }
  };

  float total[MT * NT][4] = {};
  auto compute_step = [&](int, int stage) {
    const unsigned char* base = smem + stage * L::kStageBytes;
    const unsigned char* act = base + L::kActivationOffset + warp * M * 128;
    float acc[MT * NT][4] = {};
#pragma unroll
    for (int s = 0; s < 4; ++s) {
      std::uint32_t b[NT][2];
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        const int t = 8 * j + lane % 8;
        const int chunk = 2 * s + lane / 8 % 2;
        ldmatrix_x2(b[j], smem_addr(act + t * 128 + nibble_sliced_k_swizzle(chunk, t) * 16));
      }
#pragma unroll
      for (int m = 0; m < MT; ++m) {
        auto pair = [&](int i, int c) {
          const int slot = (16 * m + i) * W + warp;
          return nibble_integer_pair<HB>(base[slot * 32 + c / 2],
                                         nibble_pair_high<HB>(base + L::kCodeBytes + slot * 8 * HB, c));
        };
        const int c = 16 * s + 2 * q;
        const std::uint32_t a[4] = {pair(g, c), pair(g + 8, c), pair(g, c + 8), pair(g + 8, c + 8)};
#pragma unroll
        for (int j = 0; j < NT; ++j) mma_bf16(acc[m * NT + j], a, b[j]);
      }
    }
    // Each element's group sum folded with its row's scale (the row's step
    // scales sit W apart, this warp's at `warp`).
    const auto* scale_tile = reinterpret_cast<const std::uint16_t*>(base + L::kCodeBytes + L::kHighBytes);
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int row, int) {
      float& f = total[m * NT + j][e];
      f = __fmaf_rn(acc[m * NT + j][e], nibble_scale(scale_tile[row * W + warp]), f);
    });
  };

  sliced_k_pipeline<S.stages>(steps, copy_step, compute_step);

  const bool first = S.reduction == 1 ? sliced_k_reduce<MT * NT>(total, smem, warp, warp, W, lane)
                                      : nibble_sliced_k_reduce_in_order<MT * NT>(total, smem, warp, W, lane);
  if (!first) return;
  if constexpr (kNibbleFragmentEpilogue<Epilogue>) {
    static_assert(MT == 1, "fragment epilogues finish 16-row tiles");
    epilogue.template store_fragment<NT>(output, total, static_cast<int>(blockIdx.x), offset + token0,
                                         Complete ? P : valid, o.rows, lane);
  } else {
    // Written out rather than through for_each_mma_accumulator: with the
    // helper's coordinates the eight-warp residual variants, capped at 40
    // registers, spill more.
#pragma unroll
    for (int m = 0; m < MT; ++m) {
#pragma unroll
      for (int j = 0; j < NT; ++j) {
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          const int i = 16 * m + g + 8 * (e / 2);
          const int token = 8 * j + 2 * q + e % 2;
          if (token >= P || (!Complete && token >= valid) || !row_valid(i)) continue;
          const int row = row0 + i, column = offset + token0 + token;
          output.store(row, column, epilogue.apply(total[m * NT + j][e], row, column));
        }
      }
    }
  }
}

}  // namespace ops::detail
