#pragma once
// Device code of ops::rmsnorm_pack_tail: block (w - 1, b) normalises input
// column b W + w (5120 elements, 5 pairs a thread held in registers) with
// r = rsqrt(s / 5120 + 1e-6) and writes (r x) w to output column
// b (W - 1) + w - 1.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"
#include "ops/kernel/block_reduce.cuh"

namespace ops::kernel {

template <int Threads>
__global__ void rmsnorm_pack_tail_kernel(const __nv_bfloat16* input, const __nv_bfloat16* weight,
                                         __nv_bfloat16* output, std::int32_t w_columns) {
  constexpr int kHidden = 5120;
  constexpr int kPairs = kHidden / 2 / Threads;
  __shared__ float scratch[Threads / 32];
  const std::int64_t w = blockIdx.x + 1;
  const std::int64_t b = blockIdx.y;
  const auto* x2 = reinterpret_cast<const __nv_bfloat162*>(input + (b * w_columns + w) * kHidden);
  const auto* w2 = reinterpret_cast<const __nv_bfloat162*>(weight);
  auto* o2 = reinterpret_cast<__nv_bfloat162*>(output + (b * (w_columns - 1) + (w - 1)) * kHidden);
  float2 xv[kPairs];
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < kPairs; ++k) {
    xv[k] = __bfloat1622float2(x2[threadIdx.x + k * Threads]);
    sum += xv[k].x * xv[k].x + xv[k].y * xv[k].y;
  }
  const float r = rsqrtf(block_sum<Threads>(sum, scratch) * 0.0001953125f + 0.000001f);
#pragma unroll
  for (int k = 0; k < kPairs; ++k) {
    const float2 wv = __bfloat1622float2(w2[threadIdx.x + k * Threads]);
    o2[threadIdx.x + k * Threads] = round_bf16_pair((r * xv[k].x) * wv.x, (r * xv[k].y) * wv.y);
  }
}

}  // namespace ops::kernel
