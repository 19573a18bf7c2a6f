#pragma once
// Device code of ops::gelu, in place. Tanh form:
// 0.5 x (1 + tanh(0.7978845608 (x + 0.044715 x^3))); erf form:
// 0.5 x (1 + erf(x * 0.70710678)); single precision, one BF16 rounding.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

template <bool Tanh>
__device__ __forceinline__ float gelu_value(float x) {
  if constexpr (Tanh) {
    return 0.5f * x * (1.0f + tanhf(0.7978845608f * (x + 0.044715f * x * x * x)));
  } else {
    return 0.5f * x * (1.0f + erff(x * 0.70710678f));
  }
}

template <bool Tanh>
__device__ __forceinline__ __nv_bfloat162 gelu_pair(__nv_bfloat162 v) {
  const float2 f = __bfloat1622float2(v);
  return round_bf16_pair(gelu_value<Tanh>(f.x), gelu_value<Tanh>(f.y));
}

template <bool Tanh, int Threads>
__global__ void gelu_bf16x8_kernel(Bf16PairPack* x, std::int64_t packs) {
  for (std::int64_t i = grid_first_thread(); i < packs; i += grid_thread_stride()) {
    Bf16PairPack v = x[i];
#pragma unroll
    for (int p = 0; p < 4; ++p) v.pair[p] = gelu_pair<Tanh>(v.pair[p]);
    x[i] = v;
  }
}

template <bool Tanh, int Threads>
__global__ void gelu_bf16x2_kernel(__nv_bfloat16* x, std::int64_t n) {
  auto* x2 = reinterpret_cast<__nv_bfloat162*>(x);
  const std::int64_t first = grid_first_thread();
  for (std::int64_t i = first; i < n / 2; i += grid_thread_stride()) x2[i] = gelu_pair<Tanh>(x2[i]);
  if ((n & 1) != 0 && first == 0) {
    x[n - 1] = round_bf16(gelu_value<Tanh>(__bfloat162float(x[n - 1])));
  }
}

template <bool Tanh>
__global__ void gelu_kernel(__nv_bfloat16* x, std::int64_t n) {
  for (std::int64_t i = grid_first_thread(); i < n; i += grid_thread_stride()) {
    x[i] = round_bf16(gelu_value<Tanh>(__bfloat162float(x[i])));
  }
}

}  // namespace ops::kernel
