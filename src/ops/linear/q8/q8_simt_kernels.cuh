#pragma once
// Q8 GEMV and SIMT kernels: FP32 weights formed as scale x code, one FMA
// chain per lane in K order, warp sums by shuffles. GEMV: one warp per row,
// one token, static K. SIMT: rows x tokens per 256-thread block, a row's K
// split among WarpsPerRow warps, codes and scales double-buffered per warp in
// static shared memory and reused for all tokens of the block.

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

__device__ __forceinline__ float q8_fp16(std::uint32_t bits) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(bits)));
}

// acc = fma(scale x code_j, a_j, acc) for the 8 codes of `codes` (low byte
// first) and the 8 BF16 values of `a`.
__device__ __forceinline__ float q8_chain8(float acc, float scale, uint2 codes, uint4 a) {
  const std::uint32_t c[2] = {codes.x, codes.y};
  const std::uint32_t x[4] = {a.x, a.y, a.z, a.w};
#pragma unroll
  for (int j = 0; j < 8; ++j) {
    const float w = scale * static_cast<float>(static_cast<signed char>((c[j / 4] >> (8 * (j % 4))) & 0xffu));
    const std::uint32_t pair = x[j / 2];
    const float v = __uint_as_float(j % 2 == 0 ? pair << 16 : pair & 0xffff0000u);
    acc = __fmaf_rn(w, v, acc);
  }
  return acc;
}

template <typename S, bool FullRows, typename Output, typename Epilogue>
__global__ void __launch_bounds__(32 * S::kRowTile, S::kMinBlocks)
    q8_a16_gemv_kernel(Q8LinearOperands o, Output output, Epilogue epilogue) {
  constexpr int K = S::kStaticK;
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int n = static_cast<int>(blockIdx.x) * S::kRowTile + warp;
  if (!FullRows && n >= o.rows) return;  // the whole warp
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes) + static_cast<std::int64_t>(n) * K;
  const auto* scales =
      reinterpret_cast<const std::uint16_t*>(o.scales) + static_cast<std::int64_t>(n) * (K / 32);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
  float acc = 0.0f;
#pragma unroll
  for (int s = 0; s < K / 256; ++s) {
    const std::uint32_t mine = lane < 8 ? load_ldg<std::uint16_t>(scales + s * 8 + lane) : 0u;
    const float scale = q8_fp16(__shfl_sync(0xffffffffu, mine, lane / 4));
    const uint2 c = load_ldg<uint2>(codes + s * 256 + 8 * lane);
    const uint4 a = load_ldg<uint4>(x + s * 256 + 8 * lane);
    acc = q8_chain8(acc, scale, c, a);
  }
  acc = warp_reduce_sum<32>(acc);
  if (lane == 0) {
    const float value[1] = {acc};
    linear_finish_row<1>(output, epilogue, n, 0, 1, value);
  }
}

// x is advanced to the slice's first token; tokens of the block are
// blockIdx.y x Tk .. + Tk - 1 of the slice, stored as first + that.
template <typename S, bool FullTiles, bool WholeK, typename Output, typename Epilogue>
__global__ void __launch_bounds__(256)
    q8_a16_simt_kernel(const std::uint16_t* x, const unsigned char* codes, const unsigned char* scales,
                       Output output, Epilogue epilogue, int rows, int k, int count, int padded_k,
                       int first) {
  constexpr int R = S::kRowTile, Tk = S::kTokenTile, W = S::kWarpsPerRow, C = S::kCodesPerLane;
  constexpr int kChunkCodes = 32 * C;
  constexpr Cache kWCache = static_cast<Cache>(S::kWeightCache);
  __shared__ __align__(16) unsigned char stage_codes[8][2][kChunkCodes];
  __shared__ __align__(16) std::uint16_t stage_scales[8][2][C];
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int n = static_cast<int>(blockIdx.x) * R + warp / W;
  const int part = warp % W;
  const bool valid_row = FullTiles || n < rows;
  if (W == 1 && !valid_row) return;
  const std::int64_t row = valid_row ? n : 0;
  const int t0 = static_cast<int>(blockIdx.y) * Tk;
  const int tokens = FullTiles ? Tk : (count - t0 < Tk ? count - t0 : Tk);
  const unsigned char* code_row = codes + row * padded_k;
  const unsigned char* scale_row = scales + row * (padded_k / 16);
  const int units = k % 8 == 0 ? k / 64 : 0;
  const int begin = units * part / W * 64, end = units * (part + 1) / W * 64;
  const int chunks = (end - begin + kChunkCodes - 1) / kChunkCodes;
  float acc[Tk] = {};

  auto copy = [&](int i, int stage) {
    const int column = begin + i * kChunkCodes;
    const int groups = (end - column < kChunkCodes ? end - column : kChunkCodes) / 32;  // even
    for (int piece = lane; piece < groups * 2; piece += 32)
      cp_async<16, kWCache>(&stage_codes[warp][stage][16 * piece], code_row + column + 16 * piece);
    if (2 * lane < groups)
      cp_async<4>(&stage_scales[warp][stage][2 * lane], scale_row + 2 * (column / 32 + 2 * lane));
  };
  auto consume = [&](int i, int stage) {
    const int column = begin + i * kChunkCodes;
    const int limit = end - column;
#pragma unroll
    for (int sub = 0; sub < C / 8; ++sub) {
      const int at = lane * 8 + sub * 256;
      if (at >= limit) continue;
      const float scale = q8_fp16(stage_scales[warp][stage][at / 32]);
      const uint2 c = load_vec<uint2>(&stage_codes[warp][stage][at]);
#pragma unroll
      for (int t = 0; t < Tk; ++t) {
        if (!FullTiles && t >= tokens) continue;
        const uint4 a = load_ldg<uint4>(x + static_cast<std::int64_t>(t0 + t) * k + column + at);
        acc[t] = q8_chain8(acc[t], scale, c, a);
      }
    }
  };
  if (chunks > 0) copy(0, 0);
  cp_commit();
  for (int i = 0; i < chunks; ++i) {
    if (i + 1 < chunks) copy(i + 1, (i + 1) % 2);
    cp_commit();
    cp_wait<1>();
    __syncwarp();
    consume(i, i % 2);
    __syncwarp();
  }
  if constexpr (!WholeK) {
    // Groups past the last whole 64-element unit (all of them when K is not
    // a multiple of 8), by part 0 straight from global memory.
    if (part == 0 && lane < 16) {
      const auto* scale_values = reinterpret_cast<const std::uint16_t*>(scale_row);
      for (int group = units * 2; group < (k + 31) / 32; ++group) {
        const float scale = q8_fp16(load_ldg<std::uint16_t>(scale_values + group));
        for (int e = 0; e < 2; ++e) {
          const int column = group * 32 + 2 * lane + e;
          if (column >= k) continue;
          const float w = scale * static_cast<float>(static_cast<signed char>(code_row[column]));
          for (int t = 0; t < Tk; ++t) {
            if (!FullTiles && t >= tokens) continue;
            const float a = __uint_as_float(
                static_cast<std::uint32_t>(x[static_cast<std::int64_t>(t0 + t) * k + column]) << 16);
            acc[t] = __fmaf_rn(w, a, acc[t]);
          }
        }
      }
    }
  }
#pragma unroll
  for (int t = 0; t < Tk; ++t) acc[t] = warp_reduce_sum<32>(acc[t]);
  if constexpr (W == 1) {
    if (lane == 0) linear_finish_row<Tk>(output, epilogue, n, first + t0, tokens, acc);
  } else {
    cp_wait<0>();
    __syncthreads();
    float* partial = reinterpret_cast<float*>(&stage_codes[0][0][0]);
    if (lane == 0) {
#pragma unroll
      for (int t = 0; t < Tk; ++t) partial[(warp / W * W + part) * Tk + t] = acc[t];
    }
    __syncthreads();
    if (lane == 0 && part == 0 && valid_row) {
#pragma unroll
      for (int t = 0; t < Tk; ++t) {
        float sum = partial[(warp / W * W) * Tk + t];
        for (int p = 1; p < W; ++p) sum += partial[(warp / W * W + p) * Tk + t];
        acc[t] = sum;
      }
      linear_finish_row<Tk>(output, epilogue, n, first + t0, tokens, acc);
    }
  }
}

}  // namespace ops::detail
