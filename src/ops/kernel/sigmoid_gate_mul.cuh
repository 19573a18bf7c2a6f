#pragma once
// Device code of ops::sigmoid_mul: x = x * (1 / (1 + exp(-gate))) in single
// precision, rounded to BF16 once. Grid-stride loops; one thread owns each
// element.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

__device__ __forceinline__ float sigmoid_gate(float x, float gate) {
  return x * (1.0f / (1.0f + expf(-gate)));
}

__device__ __forceinline__ __nv_bfloat162 sigmoid_gate_pair(__nv_bfloat162 x, __nv_bfloat162 g) {
  const float2 xf = __bfloat1622float2(x);
  const float2 gf = __bfloat1622float2(g);
  return round_bf16_pair(sigmoid_gate(xf.x, gf.x), sigmoid_gate(xf.y, gf.y));
}

__global__ void sigmoid_gate_mul_bf16x8_kernel(const Bf16PairPack* gate, Bf16PairPack* x,
                                               std::int64_t packs) {
  for (std::int64_t i = grid_first_thread(); i < packs; i += grid_thread_stride()) {
    const Bf16PairPack gv = gate[i];
    Bf16PairPack xv = x[i];
#pragma unroll
    for (int p = 0; p < 4; ++p) xv.pair[p] = sigmoid_gate_pair(xv.pair[p], gv.pair[p]);
    x[i] = xv;
  }
}

__global__ void sigmoid_gate_mul_bf16x2_kernel(const __nv_bfloat16* gate, __nv_bfloat16* x, std::int64_t n) {
  const auto* g2 = reinterpret_cast<const __nv_bfloat162*>(gate);
  auto* x2 = reinterpret_cast<__nv_bfloat162*>(x);
  const std::int64_t first = grid_first_thread();
  for (std::int64_t i = first; i < n / 2; i += grid_thread_stride()) {
    x2[i] = sigmoid_gate_pair(x2[i], g2[i]);
  }
  if ((n & 1) != 0 && first == 0) {
    x[n - 1] = round_bf16(sigmoid_gate(__bfloat162float(x[n - 1]), __bfloat162float(gate[n - 1])));
  }
}

__global__ void sigmoid_gate_mul_scalar_kernel(const __nv_bfloat16* gate, __nv_bfloat16* x, std::int64_t n) {
  for (std::int64_t i = grid_first_thread(); i < n; i += grid_thread_stride()) {
    x[i] = round_bf16(sigmoid_gate(__bfloat162float(x[i]), __bfloat162float(gate[i])));
  }
}

}  // namespace ops::kernel
