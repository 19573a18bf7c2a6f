#pragma once
// Device code of the K 5120 pair MMA: one block owns 32 rows of both weights
// and TILE tokens (warp w the 16 tokens from 16 w). Per K-step of 64 the
// block dequantises 32 rows of one weight into a shared BF16 tile (scale x
// code rounded to BF16), then every warp multiplies it with its activation
// fragments (two 16-row by two 8-token tiles, BF16 MMAs with FP32
// accumulation in ascending K); the first weight then the second share the
// tile. Exact skips every bound check (T a multiple of TILE, K = padded K, K
// a multiple of 64).

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"

namespace ops::detail {

template <int Tile, bool Exact>
__global__ void __launch_bounds__(2 * Tile, Tile == 64 ? 3 : 2)
    q8_pair_gemm_mma_kernel(const std::uint16_t* x, const std::int8_t* first_codes,
                            const std::uint16_t* first_scales, const std::int8_t* second_codes,
                            const std::uint16_t* second_scales, std::uint16_t* first_out,
                            std::uint16_t* second_out, int n, int k, int t, int padded_k) {
  constexpr int kRows = 32, kStep = 64, kPairs = kStep / 2;
  __shared__ std::uint32_t tile[kRows][kPairs];
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32, g = lane / 4, q = lane % 4;
  const int r0 = kRows * static_cast<int>(blockIdx.x);
  const int c0 = Tile * static_cast<int>(blockIdx.y) + 16 * warp;
  const std::int8_t* codes[2] = {first_codes, second_codes};
  const std::uint16_t* scales[2] = {first_scales, second_scales};
  const int groups = padded_k / 32;
  float acc[2][2][2][4] = {};
  for (int k0 = 0; k0 < padded_k; k0 += kStep) {
    for (int w = 0; w < 2; ++w) {
      __syncthreads();
      for (int i = tid; i < kRows * kPairs; i += static_cast<int>(blockDim.x)) {
        const int r = i / kPairs, e = k0 + 2 * (i % kPairs);
        const std::int64_t row = r0 + r;
        float v0 = 0.0f, v1 = 0.0f;
        if (Exact || row < n) {
          const float s = drelix::fp16_to_float(scales[w][row * groups + e / 32]);
          v0 = __fmul_rn(s, static_cast<float>(codes[w][row * padded_k + e]));
          v1 = __fmul_rn(s, static_cast<float>(codes[w][row * padded_k + e + 1]));
        }
        tile[r][i % kPairs] = static_cast<std::uint32_t>(drelix::float_to_bf16(v0)) |
                              (static_cast<std::uint32_t>(drelix::float_to_bf16(v1)) << 16);
      }
      __syncthreads();
      for (int s = 0; s < kStep / 16; ++s) {
        const int e = k0 + 16 * s + 2 * q;
        std::uint32_t b[2][2];
        for (int nt = 0; nt < 2; ++nt) {
          const int token = c0 + 8 * nt + g;
          for (int j = 0; j < 2; ++j) {
            const bool valid = Exact || (token < t && e + 8 * j < k);
            b[nt][j] = valid ? *reinterpret_cast<const std::uint32_t*>(
                                   x + static_cast<std::int64_t>(token) * k + e + 8 * j)
                             : 0u;
          }
        }
        for (int m = 0; m < 2; ++m) {
          const std::uint32_t a[4] = {tile[16 * m + g][8 * s + q], tile[16 * m + g + 8][8 * s + q],
                                      tile[16 * m + g][8 * s + q + 4], tile[16 * m + g + 8][8 * s + q + 4]};
          for (int nt = 0; nt < 2; ++nt) mma_bf16(acc[w][m][nt], a, b[nt]);
        }
      }
    }
  }
  std::uint16_t* outs[2] = {first_out, second_out};
  for (int w = 0; w < 2; ++w) {
    for_each_mma_accumulator<2, 2>(lane, [&](int m, int nt, int j, int tile_row, int tile_token) {
      const int row = r0 + tile_row, token = c0 + tile_token;
      if (Exact || (row < n && token < t))
        outs[w][static_cast<std::int64_t>(token) * n + row] = drelix::float_to_bf16(acc[w][m][nt][j]);
    });
  }
}

}  // namespace ops::detail
