#pragma once
// Device code of the dynamic grouped convolution: the K-split partial
// projection of the prepare's BF16 path (tensor-core MMAs on staged tiles,
// ascending K within a split), the per-group finish of the
// prepare (the split sums or the NVFP4 path's BF16 projection give the four
// delta blocks) and the add's per-channel finish. Channel counts are
// run-time arguments (H channels, H / 16 groups, H / 4 delta rows), so the
// same instances serve every admitted width. Rounding points are those of the
// host reference: FP32 throughout, explicit fused multiply-adds, one BF16
// rounding per output.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"

namespace ops::kernel::dgc {

__device__ __forceinline__ float bf16_at(const std::uint16_t* p, std::int64_t i) {
  return drelix::bf16_to_float(p[i]);
}

// Block (r, t, s): rows r*RowsTile.., tokens t*TokenTile.., K slice s of
// Splits (each slice whole 16-value steps). The slice is walked in 32-value
// chunks: the block's weight rows and token columns are staged by
// double-buffered asynchronous copies (zero beyond the rows, the tokens and
// the slice), and each warp loads its fragments with ldmatrix. Each warp owns
// 16 x 8 output tiles; its accumulators walk the slice in ascending K, so
// each sum is a chain of fused multiply-adds.
template <int RowsTile, int TokenTile, int Splits>
__global__ void dynamic_grouped_conv_prepare_partial_kernel(const std::uint16_t* weight,
                                                            const std::uint16_t* normed, float* partial,
                                                            int rows, int channels, int tokens) {
  constexpr int kChunk = 32, kPitch = kChunk + 8;  // BF16 elements; the pad spreads the banks
  constexpr int kTokenTiles = TokenTile / 8;
  constexpr int kTiles = (RowsTile / 16) * kTokenTiles;
  constexpr int kWarps = kTiles < 8 ? kTiles : 8;
  constexpr int kTilesPerWarp = kTiles / kWarps;
  static_assert(kTiles % kWarps == 0, "whole tiles per warp");
  __shared__ __align__(16) std::uint16_t w_stage[2][RowsTile][kPitch];
  __shared__ __align__(16) std::uint16_t x_stage[2][TokenTile][kPitch];
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32;
  const int split = static_cast<int>(blockIdx.z);
  const int slice = channels / Splits;
  const int k_begin = split * slice, k_end = k_begin + slice;
  const int first_row = static_cast<int>(blockIdx.x) * RowsTile;
  const int first_token = static_cast<int>(blockIdx.y) * TokenTile;
  const auto issue = [&](int k0, int buffer) {
    for (int i = tid; i < (RowsTile + TokenTile) * 4; i += kWarps * 32) {
      const int line = i / 4, part = i % 4, k = k0 + part * 8;
      const bool weight_line = line < RowsTile;
      const int index = weight_line ? first_row + line : first_token + line - RowsTile;
      const bool valid = index < (weight_line ? rows : tokens) && k < k_end;
      const std::uint16_t* base = weight_line ? weight : normed;
      const std::uint16_t* source = valid ? base + static_cast<std::int64_t>(index) * channels + k : base;
      std::uint16_t* destination =
          weight_line ? &w_stage[buffer][line][part * 8] : &x_stage[buffer][line - RowsTile][part * 8];
      if (weight_line) {
        cp_async_zfill<16, Cache::L2Only>(destination, source, valid ? 16u : 0u);
      } else {
        cp_async_zfill<16>(destination, source, valid ? 16u : 0u);
      }
    }
    cp_commit();
  };
  float d[kTilesPerWarp][4];
#pragma unroll
  for (int i = 0; i < kTilesPerWarp; ++i) d[i][0] = d[i][1] = d[i][2] = d[i][3] = 0.0f;
  const int chunks = (slice + kChunk - 1) / kChunk;
  issue(k_begin, 0);
  for (int c = 0; c < chunks; ++c) {
    const int buffer = c % 2, k0 = k_begin + c * kChunk;
    if (c + 1 < chunks) {
      issue(k0 + kChunk, buffer ^ 1);
      cp_wait<1>();
    } else {
      cp_wait<0>();
    }
    __syncthreads();  // every thread's copies of the chunk have landed
#pragma unroll
    for (int kk = 0; kk < kChunk; kk += 16) {
      if (k0 + kk >= k_end) break;
#pragma unroll
      for (int i = 0; i < kTilesPerWarp; ++i) {
        const int tile = warp + i * kWarps;
        const int row = (tile / kTokenTiles) * 16, token = (tile % kTokenTiles) * 8;
        std::uint32_t a[4], b[2];
        ldmatrix_x4(a, smem_addr(&w_stage[buffer][row + lane % 16][kk + (lane / 16) * 8]));
        ldmatrix_x2(b, smem_addr(&x_stage[buffer][token + lane % 8][kk + (lane / 8) % 2 * 8]));
        mma_bf16(d[i], a, b);
      }
    }
    __syncthreads();  // the buffer is free for the copies two chunks on
  }
#pragma unroll
  for (int i = 0; i < kTilesPerWarp; ++i) {
    const int tile = warp + i * kWarps;
    const int row0 = first_row + (tile / kTokenTiles) * 16, token0 = first_token + (tile % kTokenTiles) * 8;
    for_each_mma_accumulator<1, 1>(lane, [&](int, int, int j, int tile_row, int tile_token) {
      const int row = row0 + tile_row, n = token0 + tile_token;
      if (row < rows && n < tokens)
        partial[(static_cast<std::int64_t>(split) * tokens + n) * rows + row] = d[i][j];
    });
  }
}

// The prepare's finish of group g of lane b (block (g, b), 16 x WTile
// threads: channel i = tid % 16 of token w = tid / 16). The four delta blocks
// of token w come from the split sums (partial != nullptr, summed in split
// order from 0) or from the BF16 projection.
template <int WTile>
__device__ __forceinline__ void prepare_group(const std::uint16_t* base_kernel, const float* partial,
                                              const std::uint16_t* projection, std::uint16_t* prepared,
                                              std::uint16_t* finish_delta, int width, int lanes, int splits,
                                              int channels) {
  __shared__ float deltas[WTile][4];
  __shared__ float normed[WTile][16];
  const int groups = channels / 16, rows = channels / 4;
  const int g = static_cast<int>(blockIdx.x), b = static_cast<int>(blockIdx.y);
  const int i = static_cast<int>(threadIdx.x) % 16, w = static_cast<int>(threadIdx.x) / 16;
  const std::int64_t tokens = static_cast<std::int64_t>(width) * lanes;
  const std::int64_t token = static_cast<std::int64_t>(b) * width + w;
  const int channel = g * 16 + i;
  if (w < width) {
    if (i < 4) {
      const std::int64_t row = static_cast<std::int64_t>(i) * groups + g;
      float p = 0.0f;
      if (partial != nullptr) {
        for (int s = 0; s < splits; ++s) p = __fadd_rn(p, partial[(s * tokens + token) * rows + row]);
      } else {
        p = bf16_at(projection, token * rows + row);
      }
      deltas[w][i] = p;
      if (i >= 2) finish_delta[g + groups * (i - 2) + 2 * groups * token] = drelix::float_to_bf16(p);
    }
    normed[w][i] = bf16_at(prepared, token * channels + channel);
  }
  __syncthreads();
  if (w >= width) return;
  float out = __fmul_rn(__fadd_rn(bf16_at(base_kernel, channel), deltas[w][0]), normed[w][i]);
  if (w > 0)
    out = __fmaf_rn(__fadd_rn(bf16_at(base_kernel, channel + channels), deltas[w][1]), normed[w - 1][i], out);
  prepared[token * channels + channel] = drelix::float_to_bf16(out);
}

template <int WTile>
__global__ void dynamic_grouped_conv_prepare_reduce_kernel(const std::uint16_t* base_kernel,
                                                           const float* partial, std::uint16_t* prepared,
                                                           std::uint16_t* finish_delta, int width, int lanes,
                                                           int splits, int channels) {
  prepare_group<WTile>(base_kernel, partial, nullptr, prepared, finish_delta, width, lanes, splits, channels);
}

template <int WTile>
__global__ void nvfp4_dynamic_grouped_conv_prepare_finish_kernel(const std::uint16_t* base_kernel,
                                                                 const std::uint16_t* projection,
                                                                 std::uint16_t* prepared,
                                                                 std::uint16_t* finish_delta, int width,
                                                                 int lanes, int channels) {
  prepare_group<WTile>(base_kernel, nullptr, projection, prepared, finish_delta, width, lanes, 0, channels);
}

// The add's finish: thread c of token n = blockIdx.y adds the second
// convolution of y into the residual (the window's first token has no
// previous-token tap).
__global__ void finish_kernel(const std::uint16_t* y, const std::uint16_t* base_kernel,
                              const std::uint16_t* finish_delta, std::uint16_t* residual, int width,
                              int channels) {
  const int c = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (c >= channels) return;
  const int groups = channels / 16, g = c / 16;
  const std::int64_t n = blockIdx.y;
  const std::int64_t i = n * channels + c;
  float acc =
      __fmaf_rn(__fadd_rn(bf16_at(base_kernel, c + 2 * channels), bf16_at(finish_delta, g + 2 * groups * n)),
                bf16_at(y, i), bf16_at(residual, i));
  if (n % width > 0)
    acc = __fmaf_rn(
        __fadd_rn(bf16_at(base_kernel, c + 3 * channels), bf16_at(finish_delta, g + groups + 2 * groups * n)),
        bf16_at(y, i - channels), acc);
  residual[i] = drelix::float_to_bf16(acc);
}

}  // namespace ops::kernel::dgc
