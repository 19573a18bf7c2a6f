#pragma once
// NVFP4 A16 tiled tensor-core kernel (larger token counts): a block owns a
// row tile and a token tile; per K tile it copies the code bytes and scale
// words of its rows and the tile's BF16 activations (tokens past the slice
// zero-filled) asynchronously, decodes the weights to a BF16 tile (code x
// E4M3 scale, rounded to nearest), and each warp runs m16n8k16 MMAs over
// its warp rows x warp tokens with FP32 sums. The next tile's copies are
// issued before the MMAs: its codes once this tile is decoded, its
// activations into the second stage (one stage: after the MMAs).
// Epilogue: weight_scale x sum (fused with a residual), one rounding to
// BF16.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/nvfp4_weight_scales.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/nvfp4/nvfp4_a16_decode.cuh"

namespace ops::detail {

// StaticK: the instance's K (the run-time k equals it), a whole number of K
// tiles. Complete: the slice fills every token tile, so no token is tested.
template <typename S, int StaticK, bool Complete, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    nvfp4_a16_mma_kernel(const std::uint16_t* x, const unsigned char* codes, const unsigned char* scales,
                         float weight_scale, Output output, Epilogue epilogue, Rows rows, int n, int run_k,
                         int token_offset, int count) {
  constexpr int RT = S::kRowTile, TT = S::kTokenTile, KT = S::kKTile, kThreads = 32 * S::kWarps;
  constexpr int MT = S::kWarpRows / 16, NT = S::kWarpTokens / 8, WARPS_R = RT / S::kWarpRows;
  static_assert(StaticK > 0 && StaticK % KT == 0, "a static K of whole K tiles");
  constexpr int k = StaticK;
  (void)n;
  (void)run_k;
  auto* smem = dynamic_shared<unsigned char>();
  auto* weights = reinterpret_cast<std::uint16_t*>(smem);                           // [RT][KT] BF16
  auto* act_stages = reinterpret_cast<std::uint16_t*>(smem + S::kWeightTileBytes);  // [stages][TT][KT]
  unsigned char* code_tile = smem + S::kWeightTileBytes + S::kStages * S::kActivationTileBytes;  // [RT][KT/2]
  unsigned char* scale_tile = code_tile + S::kCodeTileBytes;  // [RT][KT/16]
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = static_cast<int>(blockIdx.x) * RT;
  const int tok0 = token_offset + static_cast<int>(blockIdx.y) * TT;
  const int valid = Complete ? TT : (token_offset + count - tok0 < TT ? token_offset + count - tok0 : TT);
  const int warp_row = warp % WARPS_R * S::kWarpRows, warp_token = warp / WARPS_R * S::kWarpTokens;
  const int g = lane / 4, q = lane % 4;
  auto load_codes = [&](int k0) {
    for (int i = thread; i < RT * (KT / 32); i += kThreads) {
      const int r = i / (KT / 32), p = i % (KT / 32);
      const std::int64_t row = rows.weight_row(row0, r);
      cp_async<16, Cache::L2Only>(code_tile + r * (KT / 2) + 16 * p, codes + row * (k / 2) + k0 / 2 + 16 * p);
    }
    for (int i = thread; i < RT * (KT / 64); i += kThreads) {
      const int r = i / (KT / 64), p = i % (KT / 64);
      const std::int64_t row = rows.weight_row(row0, r);
      cp_async<4>(scale_tile + r * (KT / 16) + 4 * p,
                  scales + drelix::nvfp4_weight_scale_offset(row, k0 + 64 * p, k));
    }
  };
  auto load_activations = [&](int k0, int stage) {
    std::uint16_t* acts = act_stages + stage * (TT * KT);
    for (int i = thread; i < TT * (KT / 8); i += kThreads) {
      const int t = i / (KT / 8), p = i % (KT / 8);
      const bool inside = t < valid;
      const std::int64_t token = tok0 + (inside ? t : 0);
      cp_async_zfill<16, Cache::L2Only>(acts + t * KT + 8 * p, x + token * k + k0 + 8 * p, inside ? 16u : 0u);
    }
  };
  // Pipeline over K tiles: the copies of tile j + 1 (codes and scales into
  // the one code tile once tile j is decoded; activations into the other
  // stage, or, with one stage, once tile j's MMAs are done) fly while the
  // warps multiply tile j.
  float acc[MT][NT][4] = {};
  constexpr int tiles = k / KT;
  load_codes(0);
  load_activations(0, 0);
  cp_commit();
  for (int j = 0; j < tiles; ++j) {
    // Tile j has landed, and every warp is past tile j - 1's MMAs.
    cp_wait<0>();
    __syncthreads();
    for (int i = thread; i < RT * (KT / 2); i += kThreads) {
      const int r = i / (KT / 2), b = i % (KT / 2);
      const std::uint32_t pair = nvfp4_scaled_pair_bf16(code_tile[r * (KT / 2) + b],
                                                        decode_nvfp4_e4m3(scale_tile[r * (KT / 16) + b / 8]));
      store_vec<std::uint16_t>(weights + r * KT + 2 * b, pair);
    }
    __syncthreads();
    const bool next = j + 1 < tiles;
    if (next) {
      load_codes((j + 1) * KT);
      if constexpr (S::kStages == 2) load_activations((j + 1) * KT, (j + 1) % 2);
      cp_commit();
    }
    const std::uint16_t* acts = act_stages + (S::kStages == 2 ? j % 2 : 0) * (TT * KT);
#pragma unroll
    for (int kk = 0; kk < KT; kk += 16) {
      std::uint32_t af[MT][4];
#pragma unroll
      for (int m = 0; m < MT; ++m) {
#pragma unroll
        for (int j = 0; j < 4; ++j) {
          af[m][j] = load_vec<std::uint32_t>(weights + (warp_row + 16 * m + g + 8 * (j % 2)) * KT + kk +
                                             2 * q + 8 * (j / 2));
        }
      }
#pragma unroll
      for (int nt = 0; nt < NT; ++nt) {
        std::uint32_t bf[2];
#pragma unroll
        for (int j = 0; j < 2; ++j)
          bf[j] = load_vec<std::uint32_t>(acts + (warp_token + 8 * nt + g) * KT + kk + 2 * q + 8 * j);
#pragma unroll
        for (int m = 0; m < MT; ++m) mma_bf16(acc[m][nt], af[m], bf);
      }
    }
    if constexpr (S::kStages == 1) {
      // One activation stage: refilled only after every warp's MMAs.
      __syncthreads();
      if (next) {
        load_activations((j + 1) * KT, 0);
        cp_commit();
      }
    }
  }
  for_each_mma_accumulator<MT, NT>(lane, [&](int m, int nt, int e, int fragment_row, int fragment_column) {
    const int r = warp_row + fragment_row, t = warp_token + fragment_column;
    if (t >= valid) return;
    const int row = row0 + r, token = tok0 + t;
    float result;
    if constexpr (std::is_same_v<Epilogue, LinearResidualAddEpilogue>) {
      result = __fmaf_rn(acc[m][nt][e], weight_scale, epilogue.residual.load(row, token));
    } else {
      result = epilogue.apply(acc[m][nt][e] * weight_scale, row, token);
    }
    output.store(row, token, result);
  });
}

}  // namespace ops::detail
