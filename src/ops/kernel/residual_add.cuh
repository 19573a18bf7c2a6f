#pragma once
// Device code of ops::residual_add: y = y + x in single precision, rounded to
// BF16 (nearest even) once. Grid-stride loops; one thread owns each element,
// so x and y may alias exactly (hence no __restrict__).

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

__device__ __forceinline__ __nv_bfloat16 residual_add_one(__nv_bfloat16 y, __nv_bfloat16 x) {
  return __float2bfloat16_rn(__bfloat162float(y) + __bfloat162float(x));
}

__device__ __forceinline__ __nv_bfloat162 residual_add_pair(__nv_bfloat162 y, __nv_bfloat162 x) {
  const float2 yf = __bfloat1622float2(y);
  const float2 xf = __bfloat1622float2(x);
  return __floats2bfloat162_rn(yf.x + xf.x, yf.y + xf.y);
}

__global__ void residual_add_bf16x8_kernel(const Bf16PairPack* x,
                                           Bf16PairPack* y, std::int64_t packs) {
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
       i < packs; i += stride) {
    const Bf16PairPack xv = x[i];
    Bf16PairPack yv = y[i];
#pragma unroll
    for (int p = 0; p < 4; ++p) yv.pair[p] = residual_add_pair(yv.pair[p], xv.pair[p]);
    y[i] = yv;
  }
}

__global__ void residual_add_bf16x2_kernel(const __nv_bfloat16* x,
                                           __nv_bfloat16* y, std::int64_t n) {
  const std::int64_t pairs = n / 2;
  const auto* x2 = reinterpret_cast<const __nv_bfloat162*>(x);
  auto* y2 = reinterpret_cast<__nv_bfloat162*>(y);
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  const std::int64_t first = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  for (std::int64_t i = first; i < pairs; i += stride) y2[i] = residual_add_pair(y2[i], x2[i]);
  if ((n & 1) != 0 && first == 0) y[n - 1] = residual_add_one(y[n - 1], x[n - 1]);
}

__global__ void residual_add_scalar_kernel(const __nv_bfloat16* x,
                                           __nv_bfloat16* y, std::int64_t n) {
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += stride) {
    y[i] = residual_add_one(y[i], x[i]);
  }
}

}  // namespace ops::kernel
