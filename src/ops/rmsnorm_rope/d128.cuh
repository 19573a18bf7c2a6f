#pragma once
// One D-128 head of ops::rmsnorm_rope, held by one warp: lane l holds
// elements 2l, 2l + 1, 64 + 2l and 65 + 2l. The head is normalised with
// r = rsqrt(s / 128 + 1e-6) (s the warp sum of squares, computed by lane 0
// and broadcast), multiplied by the norm weight, and pairs (2l, 64 + 2l) and
// (2l + 1, 65 + 2l) are rotated with the token's sin and cos of pairs 2l and
// 2l + 1; one BF16 rounding per element.

#include <cuda_bf16.h>

#include "ops/kernel/bf16_pack.cuh"
#include "ops/kernel/block_reduce.cuh"
#include "ops/kernel/rope_math.h"

namespace ops::rmsnorm_rope {

__device__ __forceinline__ void rmsnorm_rope_head_d128(__nv_bfloat16* head, const float* weight,
                                                       const float* sin_values, const float* cos_values) {
  const int lane = threadIdx.x % 32;
  auto* pairs = reinterpret_cast<__nv_bfloat162*>(head);
  const float2 lo = __bfloat1622float2(pairs[lane]);       // elements 2l, 2l + 1
  const float2 hi = __bfloat1622float2(pairs[32 + lane]);  // elements 64 + 2l, 65 + 2l
  const float s = kernel::warp_sum(lo.x * lo.x + lo.y * lo.y + hi.x * hi.x + hi.y * hi.y);
  float r = 0.0f;
  if (lane == 0) r = rsqrtf(s / 128.0f + 0.000001f);
  r = __shfl_sync(0xffffffffu, r, 0);
  const int e = 2 * lane;
  const float a0 = (lo.x * r) * weight[e];
  const float a1 = (lo.y * r) * weight[e + 1];
  const float b0 = (hi.x * r) * weight[64 + e];
  const float b1 = (hi.y * r) * weight[65 + e];
  float ra0, rb0, ra1, rb1;
  kernel::rope_rotate(a0, b0, sin_values[e], cos_values[e], &ra0, &rb0);
  kernel::rope_rotate(a1, b1, sin_values[e + 1], cos_values[e + 1], &ra1, &rb1);
  pairs[lane] = kernel::round_bf16_pair(ra0, ra1);
  pairs[32 + lane] = kernel::round_bf16_pair(rb0, rb1);
}

}  // namespace ops::rmsnorm_rope
