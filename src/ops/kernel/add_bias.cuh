#pragma once
// Device code of ops::add_bias: x[i, r] += bias[i] in single precision,
// rounded to BF16 once. Block x covers 2048 columns of a row.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

__device__ __forceinline__ __nv_bfloat162 add_bias_pair(__nv_bfloat162 x, __nv_bfloat162 b) {
  const float2 xf = __bfloat1622float2(x);
  const float2 bf = __bfloat1622float2(b);
  return round_bf16_pair(xf.x + bf.x, xf.y + bf.y);
}

// Block (x, y) adds the bias to columns 2048x .. 2048x + 2047 of rows
// Rows*y .. Rows*y + Rows - 1; d % 8 == 0 and every address 16-byte aligned.
template <int Threads, int Rows>
__global__ void add_bias_bf16x8_kernel(const Bf16PairPack* bias, Bf16PairPack* x, std::int64_t d,
                                       std::int64_t rows) {
  const std::int64_t packs_per_row = d / 8;
  const std::int64_t first = static_cast<std::int64_t>(blockIdx.x) * 256 + threadIdx.x;
  for (int k = 0; k < Rows; ++k) {
    const std::int64_t row = static_cast<std::int64_t>(blockIdx.y) * Rows + k;
    if (row >= rows) return;
    for (std::int64_t p = first; p < packs_per_row && p < (blockIdx.x + 1) * 256LL; p += Threads) {
      const Bf16PairPack b = bias[p];
      Bf16PairPack v = x[row * packs_per_row + p];
#pragma unroll
      for (int q = 0; q < 4; ++q) v.pair[q] = add_bias_pair(v.pair[q], b.pair[q]);
      x[row * packs_per_row + p] = v;
    }
  }
}

// d even and every address 4-byte aligned; rows in steps of grid.y.
template <int Threads>
__global__ void add_bias_bf16x2_kernel(const __nv_bfloat16* bias, __nv_bfloat16* x, std::int64_t d,
                                       std::int64_t rows) {
  const auto* b2 = reinterpret_cast<const __nv_bfloat162*>(bias);
  auto* x2 = reinterpret_cast<__nv_bfloat162*>(x);
  const std::int64_t pairs = d / 2;
  const std::int64_t begin = static_cast<std::int64_t>(blockIdx.x) * 1024;
  const std::int64_t end = begin + 1024 < pairs ? begin + 1024 : pairs;
  for (std::int64_t row = blockIdx.y; row < rows; row += gridDim.y) {
    for (std::int64_t p = begin + threadIdx.x; p < end; p += Threads) {
      x2[row * pairs + p] = add_bias_pair(x2[row * pairs + p], b2[p]);
    }
  }
}

__global__ void add_bias_kernel(const __nv_bfloat16* bias, __nv_bfloat16* x, std::int64_t d, std::int64_t n) {
  for (std::int64_t i = grid_first_thread(); i < n; i += grid_thread_stride()) {
    x[i] = round_bf16(__bfloat162float(x[i]) + __bfloat162float(bias[i % d]));
  }
}

}  // namespace ops::kernel
