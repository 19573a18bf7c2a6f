#pragma once
// Device code of the rotary embedding. A block serves one token (or, in the
// split kernels, a group of its heads): threads below R/2 compute the token's
// sin and cos into shared memory, then each warp takes heads in turn (q heads
// first), its lanes taking pairs lane, lane + 32, ...

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"
#include "ops/kernel/rope_device_tables.cuh"
#include "ops/kernel/rope_math.h"

namespace ops::kernel {

struct RopeArgs {
  const std::int32_t* positions;
  __nv_bfloat16* q;
  __nv_bfloat16* k;             // null for the one-tensor form
  std::int64_t q_token_stride;  // elements
  std::int64_t k_token_stride;  // elements
  std::int32_t head_dim;
  std::int32_t q_heads;
  std::int32_t k_heads;
  std::int64_t tokens;
  RopeAngleSpec angles;
};

// Rotates heads [head_begin, head_end) (q heads, then k heads) of `token`.
__device__ __forceinline__ void rope_token_heads(const RopeArgs& a, std::int64_t token,
                                                 std::int32_t head_begin, std::int32_t head_end) {
  __shared__ float sin_table[128];
  __shared__ float cos_table[128];
  const std::int32_t half = a.angles.rotary_dim / 2;
  const RopeTables tables = device_rope_tables();
  for (std::int32_t i = threadIdx.x; i < half; i += blockDim.x) {
    rope_sincos(a.angles, tables, a.positions, a.tokens, token, i, &sin_table[i], &cos_table[i]);
  }
  __syncthreads();
  const std::int32_t warps = blockDim.x / 32;
  const std::int32_t lane = threadIdx.x % 32;
  for (std::int32_t h = head_begin + static_cast<std::int32_t>(threadIdx.x / 32); h < head_end; h += warps) {
    __nv_bfloat16* head =
        h < a.q_heads
            ? a.q + token * a.q_token_stride + static_cast<std::int64_t>(h) * a.head_dim
            : a.k + token * a.k_token_stride + static_cast<std::int64_t>(h - a.q_heads) * a.head_dim;
    for (std::int32_t i = lane; i < half; i += 32) {
      float ra = 0.0f;
      float rb = 0.0f;
      rope_rotate(__bfloat162float(head[i]), __bfloat162float(head[i + half]), sin_table[i], cos_table[i],
                  &ra, &rb);
      head[i] = round_bf16(ra);
      head[i + half] = round_bf16(rb);
    }
  }
}

__global__ void rope_generic_kernel(RopeArgs a) { rope_token_heads(a, blockIdx.x, 0, a.q_heads + a.k_heads); }

// One block per token, all heads; Mode fixes D and R (the plan admitted the
// geometry), QH + KH heads.
template <int Mode, int QH, int KH>
__global__ void rope_fixed_kernel(RopeArgs a) {
  rope_token_heads(a, blockIdx.x, 0, QH + KH);
}

// Heads of a token spread over blocks of HeadsPerBlock warps.
template <int Mode, int QH, int KH, int HeadsPerBlock>
__global__ void rope_fixed_split_kernel(RopeArgs a) {
  constexpr int kBlocksPerToken = (QH + KH + HeadsPerBlock - 1) / HeadsPerBlock;
  const std::int64_t token = blockIdx.x / kBlocksPerToken;
  const int group = blockIdx.x % kBlocksPerToken;
  const int end = (group + 1) * HeadsPerBlock < QH + KH ? (group + 1) * HeadsPerBlock : QH + KH;
  rope_token_heads(a, token, group * HeadsPerBlock, end);
}

}  // namespace ops::kernel
