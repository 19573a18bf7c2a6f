#pragma once
// FP8 sliced-K tensor-core kernel: a block covers 16 weight rows and a token
// tile; the K tile (64 x slices) is staged with asynchronous copies and warp
// s multiplies its 64-column slice: E4M3 codes become exact BF16 pairs,
// ldmatrix loads the activations, m16n8k16 MMAs accumulate in FP32. The
// slices are added in a fixed order, then warp 0 multiplies by the row
// scales and hands each value to the epilogue.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/sliced_k_pipeline.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/fp8/fp8_a16_codec.cuh"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

template <typename S, int K, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    fp8_a16_sliced_k_mma_kernel(Fp8A16Operands o, Output output, Epilogue epilogue, Rows rows,
                                int token_offset) {
  constexpr int W = S::kWarps, KT = S::kKTile, TT = S::kTokenTile, NT = TT / 8;
  static_assert(K % KT == 0, "K must be whole K tiles");
  constexpr int kTiles = K / KT;
  constexpr Cache kXCache = static_cast<Cache>(S::kActivationCache);
  constexpr Cache kWCache = static_cast<Cache>(S::kWeightCache);
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int g = lane / 4, q = lane % 4;
  const int base = 16 * static_cast<int>(blockIdx.x);
  const int start = token_offset + TT * static_cast<int>(blockIdx.y);
  const int valid = o.tokens - start < TT ? o.tokens - start : TT;
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);

  auto copy_tile = [&](int i, int stage) {
    unsigned char* code_tile = smem + stage * S::kStageBytes;
    unsigned char* act_tile = code_tile + S::kCodeBytes;
    for (int n = thread; n < KT; n += 32 * W) {  // 16 rows x KT / 16 pieces
      const int r = n / (KT / 16), p = n % (KT / 16);
      cp_async<16, kWCache>(code_tile + r * KT + (p ^ (r & 7)) * 16,
                            codes + static_cast<std::int64_t>(rows.weight_row(base, r)) * K +
                                static_cast<std::int64_t>(i) * KT + 16 * p);
    }
    for (int n = thread; n < TT * KT / 8; n += 32 * W) {
      const int t = n / (KT / 8), p = n % (KT / 8);
      const bool inside = t < valid;
      const std::uint16_t* from = x + static_cast<std::int64_t>(start + (inside ? t : 0)) * K +
                                  static_cast<std::int64_t>(i) * KT + 8 * p;
      cp_async_zfill<16, kXCache>(act_tile + t * KT * 2 + (p ^ (t & 7)) * 16, from, inside ? 16u : 0u);
    }
  };
  float acc[NT][4] = {};
  auto compute_tile = [&](int, int stage) {
    const unsigned char* code_tile = smem + stage * S::kStageBytes;
    const unsigned char* act_tile = code_tile + S::kCodeBytes;
#pragma unroll
    for (int u = 0; u < 4; ++u) {
      const int k0 = 64 * warp + 16 * u;  // tile column
      auto code_pair = [&](int r, int column) {
        const unsigned char* at = code_tile + r * KT + ((column / 16) ^ (r & 7)) * 16 + column % 16;
        return fp8_e4m3x2_to_bf16x2_bits(load_vec<std::uint16_t>(at));
      };
      const std::uint32_t a[4] = {code_pair(g, k0 + 2 * q), code_pair(g + 8, k0 + 2 * q),
                                  code_pair(g, k0 + 8 + 2 * q), code_pair(g + 8, k0 + 8 + 2 * q)};
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        const int t = 8 * j + lane % 8;
        const int piece = k0 / 8 + lane / 8 % 2;
        std::uint32_t b[2];
        ldmatrix_x2(b, smem_addr(act_tile + t * KT * 2 + (piece ^ (t & 7)) * 16));
        mma_bf16(acc[j], a, b);
      }
    }
  };
  sliced_k_pipeline<S::kStages>(kTiles, copy_tile, compute_tile);
  if (!sliced_k_reduce<NT>(acc, smem, warp, warp, W, lane)) return;
  const auto* scales = reinterpret_cast<const std::uint16_t*>(o.scales);
  const float scale_g = __uint_as_float(static_cast<std::uint32_t>(scales[rows.weight_row(base, g)]) << 16);
  const float scale_g8 =
      __uint_as_float(static_cast<std::uint32_t>(scales[rows.weight_row(base, g + 8)]) << 16);
  if constexpr (kLinearPairEpilogue<Epilogue>) {
    // Tile rows g and g + 8 are one output's pair (a gate row and its up row).
#pragma unroll
    for (int j = 0; j < NT; ++j) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        const int t = 8 * j + 2 * q + e;
        if (t < valid)
          epilogue.apply_pair(output, base / 2 + g, start + t, acc[j][e] * scale_g, acc[j][e + 2] * scale_g8);
      }
    }
  } else {
#pragma unroll
    for (int j = 0; j < NT; ++j) {
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        const int t = 8 * j + 2 * q + e % 2;
        if (t >= valid) continue;
        const int row = base + g + e / 2 * 8, token = start + t;
        output.store(row, token, epilogue.apply(acc[j][e] * (e < 2 ? scale_g : scale_g8), row, token));
      }
    }
  }
}

}  // namespace ops::detail
