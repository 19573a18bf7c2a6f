#pragma once
// Device code of ops::vision_pos_embed_add: acc = 0; for taps k = 0..3 in
// order, with i = indices[k, p] inside [0, R): acc = fma(table[c, i],
// weights[k, p], acc); then x[c, p] = BF16(x[c, p] + acc).

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

struct VisionPosEmbedArgs {
  const __nv_bfloat16* table;   // [D, R]
  const std::int32_t* indices;  // [4, P]
  const float* weights;         // [4, P]
  __nv_bfloat16* x;             // [D, P]
  std::int64_t d;
  std::int64_t rows;
  std::int64_t patches;
  std::int32_t warps_per_patch;
};

__global__ void vision_pos_embed_add_kernel(VisionPosEmbedArgs a) {
  const std::int64_t n = a.d * a.patches;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; e < n;
       e += stride) {
    const std::int64_t p = e / a.d;
    const std::int64_t c = e - p * a.d;
    float acc = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const std::int64_t i = a.indices[4 * p + k];
      if (i >= 0 && i < a.rows) {
        acc = fmaf(__bfloat162float(a.table[i * a.d + c]), a.weights[4 * p + k], acc);
      }
    }
    a.x[e] = round_bf16(__bfloat162float(a.x[e]) + acc);
  }
}

// Pair q (values 2q, 2q + 1) of patch p with the patch's taps.
__device__ __forceinline__ void vision_pos_embed_pair(const VisionPosEmbedArgs& a, std::int64_t p, int q,
                                                      const std::int32_t* idx, const float* w) {
  const auto* table = reinterpret_cast<const __nv_bfloat162*>(a.table);
  auto* x = reinterpret_cast<__nv_bfloat162*>(a.x) + p * 576 + q;
  float2 acc = make_float2(0.0f, 0.0f);
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    if (idx[k] >= 0 && idx[k] < a.rows) {
      const float2 v = __bfloat1622float2(table[static_cast<std::int64_t>(idx[k]) * 576 + q]);
      acc.x = fmaf(v.x, w[k], acc.x);
      acc.y = fmaf(v.y, w[k], acc.y);
    }
  }
  const float2 xv = __bfloat1622float2(*x);
  *x = round_bf16_pair(xv.x + acc.x, xv.y + acc.y);
}

template <int Threads>
__global__ void vision_pos_embed_add_d1152_kernel(VisionPosEmbedArgs a) {
  for (std::int64_t p = blockIdx.x; p < a.patches; p += gridDim.x) {
    std::int32_t idx[4];
    float w[4];
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      idx[k] = a.indices[4 * p + k];
      w[k] = a.weights[4 * p + k];
    }
    for (int q = threadIdx.x; q < 576; q += Threads) vision_pos_embed_pair(a, p, q, idx, w);
  }
}

// One warp per block; warp s of patch p handles pairs s * 32 + lane + 32 S j.
// Lanes 0-3 load the taps; all lanes obtain them by shuffles.
__global__ void vision_pos_embed_add_d1152_warp_kernel(VisionPosEmbedArgs a) {
  const std::int64_t p = blockIdx.x / a.warps_per_patch;
  const int s = static_cast<int>(blockIdx.x % a.warps_per_patch);
  const int lane = threadIdx.x;
  std::int32_t my_index = 0;
  float my_weight = 0.0f;
  if (lane < 4) {
    my_index = a.indices[4 * p + lane];
    my_weight = a.weights[4 * p + lane];
  }
  std::int32_t idx[4];
  float w[4];
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    idx[k] = __shfl_sync(0xffffffffu, my_index, k);
    w[k] = __shfl_sync(0xffffffffu, my_weight, k);
  }
  for (int q = s * 32 + lane; q < 576; q += 32 * a.warps_per_patch) {
    vision_pos_embed_pair(a, p, q, idx, w);
  }
}

}  // namespace ops::kernel
