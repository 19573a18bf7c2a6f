#pragma once
// Device code of the K 5120 pair MMA: one block owns 32 rows of both weights
// and TILE tokens (warp w the 16 tokens from 16 w). K advances in steps of
// 64. Each step's activation tile (TILE tokens) is staged once by 16-byte
// asynchronous copies into one of two buffers, with the raw codes (32 rows x
// 64 bytes) of both weights and, every fourth step, 8 group scales per row.
// The block dequantises the first weight into a shared BF16 tile (scale x
// code rounded to BF16), multiplies it (two 16-row by two 8-token tiles per
// warp, BF16 MMAs with FP32 accumulation in ascending K), dequantises the
// second weight into the same tile, then issues the next step's copies and
// runs the second weight's MMAs while they are in flight. Shared rows of 64
// BF16 keep their 16-byte chunks XOR-swizzled by the row. Exact skips every
// bound check (T a multiple of TILE, K = padded K, K a multiple of 64) and
// never reads T.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"

namespace ops::detail {

// Element offset of chunk `chunk` (8 BF16) of row `row` in a 64-wide tile.
__device__ __forceinline__ int q8_g32_swz64(int row, int chunk) { return bf16_tile_offset<64>(row, chunk); }

template <int Tile, bool Exact>
__global__ void __launch_bounds__(2 * Tile, Tile == 64 ? 3 : 2)
    q8_pair_gemm_mma_kernel(const std::uint16_t* x, const std::int8_t* first_codes,
                            const std::uint16_t* first_scales, const std::int8_t* second_codes,
                            const std::uint16_t* second_scales, std::uint16_t* first_out,
                            std::uint16_t* second_out, int n, int k, int t, int padded_k) {
  constexpr int kRows = 32, kStep = 64, kWarps = Tile / 16, kThreads = 32 * kWarps;
  __shared__ __align__(16) std::uint16_t weight_tile[kRows * kStep];
  __shared__ __align__(16) std::uint16_t act_tiles[2][Tile * kStep];
  __shared__ __align__(16) unsigned char code_tile[2][kRows * kStep];
  __shared__ __align__(16) unsigned char scale_tile[2][kRows * 16];
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int r0 = kRows * static_cast<int>(blockIdx.x);
  const int c0 = Tile * static_cast<int>(blockIdx.y);
  const int steps = padded_k / kStep, groups = padded_k / 32;
  const auto* codes_bytes = reinterpret_cast<const unsigned char*>(first_codes);
  const auto* second_codes_bytes = reinterpret_cast<const unsigned char*>(second_codes);
  const unsigned char* codes[2] = {codes_bytes, second_codes_bytes};
  const unsigned char* scales[2] = {reinterpret_cast<const unsigned char*>(first_scales),
                                    reinterpret_cast<const unsigned char*>(second_scales)};
  const std::int64_t scale_row_bytes = 2 * static_cast<std::int64_t>(groups);
  // 16-byte scale copies need 16-byte aligned scale rows (padded K a
  // multiple of 256, as for K 5120); other shapes copy two scales at a time.
  const bool whole_scale_copies = scale_row_bytes % 16 == 0;

  auto copy_step = [&](int s, int buffer) {
    std::uint16_t* tile = act_tiles[buffer];
    for (int i = thread; i < Tile * 8; i += kThreads) {
      const int token = i / 8, chunk = i % 8;
      const std::int64_t column = static_cast<std::int64_t>(s) * kStep + 8 * chunk;
      unsigned bytes = 16;
      if (!Exact) {
        const std::int64_t left = k - column;
        bytes = c0 + token >= t || left <= 0 ? 0u : static_cast<unsigned>(2 * (left < 8 ? left : 8));
      }
      const std::uint16_t* from = bytes ? x + static_cast<std::int64_t>(c0 + token) * k + column : x;
      cp_async_zfill<16>(tile + q8_g32_swz64(token, chunk), from, bytes);
    }
    if (thread < kRows * 4) {
      const int row = thread / 4, piece = thread % 4;
      const bool inside = Exact || r0 + row < n;
      const std::int64_t offset =
          static_cast<std::int64_t>(inside ? r0 + row : 0) * padded_k + static_cast<std::int64_t>(s) * kStep;
      for (int w = 0; w < 2; ++w)
        cp_async_zfill<16>(code_tile[w] + row * kStep + 16 * piece, codes[w] + offset + 16 * piece,
                           inside ? 16u : 0u);
    }
    if (s % 4 == 0 && thread < kRows) {
      const int row = thread, group0 = 2 * s;
      const bool inside = Exact || r0 + row < n;
      const std::int64_t offset =
          static_cast<std::int64_t>(inside ? r0 + row : 0) * scale_row_bytes + 2 * group0;
      const int present = inside ? (groups - group0 < 8 ? groups - group0 : 8) : 0;
      for (int w = 0; w < 2; ++w) {
        unsigned char* to = scale_tile[w] + 16 * row;
        if (whole_scale_copies) {
          cp_async_zfill<16>(to, present ? scales[w] + offset : scales[w],
                             2u * static_cast<unsigned>(present));
        } else {
          for (int p = 0; p < 4; ++p) {
            const bool here = 2 * p < present;
            cp_async_zfill<4>(to + 4 * p, here ? scales[w] + offset + 4 * p : scales[w], here ? 4u : 0u);
          }
        }
      }
    }
    cp_commit();
  };
  // Rows 2 warp + lane / 16 + 2 kWarps i; positions 2 (lane % 16) and 32 +
  // 2 (lane % 16) of step s (groups 2 s and 2 s + 1).
  auto dequantise = [&](int w, int s) {
    const int half = lane / 16, pair = lane % 16;
#pragma unroll
    for (int i = 0; i < 16 / kWarps; ++i) {
      const int row = 2 * warp + half + 2 * kWarps * i;
      std::uint32_t word = 0;
      if (pair == 0) word = *reinterpret_cast<const std::uint32_t*>(scale_tile[w] + 16 * row + 4 * (s % 4));
      word = __shfl_sync(0xffffffffu, word, 16 * half);
#pragma unroll
      for (int h = 0; h < 2; ++h) {
        const int e = 32 * h + 2 * pair;
        const float scale = drelix::fp16_to_float(static_cast<std::uint16_t>(word >> (16 * h)));
        const auto* code = reinterpret_cast<const signed char*>(code_tile[w] + row * kStep + e);
        const float v0 = __fmul_rn(scale, static_cast<float>(code[0]));
        const float v1 = __fmul_rn(scale, static_cast<float>(code[1]));
        *reinterpret_cast<std::uint32_t*>(weight_tile + q8_g32_swz64(row, e / 8) + e % 8) =
            static_cast<std::uint32_t>(drelix::float_to_bf16(v0)) |
            (static_cast<std::uint32_t>(drelix::float_to_bf16(v1)) << 16);
      }
    }
  };

  float acc[2][2][2][4] = {};
  copy_step(0, 0);
  for (int s = 0; s < steps; ++s) {
    const std::uint16_t* act = act_tiles[s % 2];
    cp_wait<0>();
    __syncthreads();
    dequantise(0, s);
    __syncthreads();
    bf16_tile_products<kStep, 2, 2>(acc[0], weight_tile, 0, act, 16 * warp, lane);
    __syncthreads();
    dequantise(1, s);
    __syncthreads();
    if (s + 1 < steps) copy_step(s + 1, (s + 1) % 2);
    bf16_tile_products<kStep, 2, 2>(acc[1], weight_tile, 0, act, 16 * warp, lane);
  }
  std::uint16_t* outs[2] = {first_out, second_out};
  const int warp_c0 = c0 + 16 * warp;
#pragma unroll
  for (int w = 0; w < 2; ++w) {
    for_each_mma_accumulator<2, 2>(lane, [&](int m, int nt, int j, int tile_row, int tile_token) {
      const int row = r0 + tile_row, token = warp_c0 + tile_token;
      if (Exact || (row < n && token < t))
        outs[w][static_cast<std::int64_t>(token) * n + row] = drelix::float_to_bf16(acc[w][m][nt][j]);
    });
  }
}

}  // namespace ops::detail
