#pragma once
// Device code of ops::rmsnorm_rope: block (t, y) serves token t; y = 0..3
// takes q heads 8y .. 8y + 7, y = 4 the 8 k heads, one warp per head. Threads
// below 64 compute the token's 64 sin/cos pairs (double-precision DFlash
// angles) and load the block's norm weight into shared memory.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/rope_device_tables.cuh"
#include "ops/kernel/rope_math.h"
#include "ops/rmsnorm_rope/d128.cuh"

namespace ops::rmsnorm_rope {

struct RmsNormRopeArgs {
  const std::int32_t* positions;  // [W, B]: token t at element t
  const __nv_bfloat16* q_norm_weight;
  const __nv_bfloat16* k_norm_weight;
  __nv_bfloat16* q;  // [128, 32, W B]
  __nv_bfloat16* k;  // [128, 8, W B]
  std::int64_t tokens;
};

template <bool DflashAngles>
__global__ void rmsnorm_rope_d128_kernel(RmsNormRopeArgs a) {
  __shared__ float sin_values[64];
  __shared__ float cos_values[64];
  __shared__ float weight[128];
  const std::int64_t token = blockIdx.x;
  const bool keys = blockIdx.y == 4;
  const __nv_bfloat16* w = keys ? a.k_norm_weight : a.q_norm_weight;
  if (threadIdx.x < 64) {
    kernel::RopeAngleSpec spec;
    spec.positions_mode = kernel::kRopeText;
    spec.rotary_dim = 128;
    spec.theta = kernel::kDflashRopeTheta;
    spec.dflash = DflashAngles;
    kernel::rope_sincos(spec, kernel::device_rope_tables(), a.positions, a.tokens, token, threadIdx.x,
                        &sin_values[threadIdx.x], &cos_values[threadIdx.x]);
    weight[threadIdx.x] = __bfloat162float(w[threadIdx.x]);
    weight[64 + threadIdx.x] = __bfloat162float(w[64 + threadIdx.x]);
  }
  __syncthreads();
  const int warp = threadIdx.x / 32;
  __nv_bfloat16* head =
      keys ? a.k + (token * 8 + warp) * 128 : a.q + (token * 32 + blockIdx.y * 8 + warp) * 128;
  rmsnorm_rope_head_d128(head, weight, sin_values, cos_values);
}

}  // namespace ops::rmsnorm_rope
