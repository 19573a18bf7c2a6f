#pragma once
// Device code of ops::layer_norm. Each thread keeps Welford moments
// {count, mean, M2} over its elements; threads merge pairwise with the
// parallel combination rule (warp shuffles, then shared memory). var = M2 / D,
// r = rsqrt(var + eps), out = fma((x - mean) r, w, b) rounded to BF16 once.
// Kernels loop over rows in steps of the grid.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

struct Welford {
  float count;
  float mean;
  float m2;
};

__device__ __forceinline__ void welford_add(Welford& w, float x) {
  w.count += 1.0f;
  const float delta = x - w.mean;
  w.mean += delta / w.count;
  w.m2 += delta * (x - w.mean);
}

__device__ __forceinline__ Welford welford_merge(const Welford& a, const Welford& b) {
  const float count = a.count + b.count;
  if (count == 0.0f) return a;
  const float delta = b.mean - a.mean;
  const float share = b.count / count;
  return Welford{count, a.mean + delta * share, a.m2 + b.m2 + delta * delta * a.count * share};
}

__device__ __forceinline__ Welford warp_welford(Welford w) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    const Welford other{__shfl_xor_sync(0xffffffffu, w.count, offset),
                        __shfl_xor_sync(0xffffffffu, w.mean, offset),
                        __shfl_xor_sync(0xffffffffu, w.m2, offset)};
    w = welford_merge(w, other);
  }
  return w;
}

struct LayerNormArgs {
  const __nv_bfloat16* x;
  const __nv_bfloat16* weight;
  const __nv_bfloat16* bias;
  __nv_bfloat16* out;
  std::int64_t d;
  std::int64_t rows;
  float eps;
};

__device__ __forceinline__ __nv_bfloat16 layer_norm_value(float x, float mean, float r, __nv_bfloat16 w,
                                                          __nv_bfloat16 b) {
  return round_bf16(fmaf((x - mean) * r, __bfloat162float(w), __bfloat162float(b)));
}

template <int Threads>
__global__ void layer_norm_kernel(LayerNormArgs a) {
  __shared__ Welford partial[Threads / 32];
  __shared__ Welford row_moments;
  for (std::int64_t row = blockIdx.x; row < a.rows; row += gridDim.x) {
    const __nv_bfloat16* x = a.x + row * a.d;
    Welford w{0.0f, 0.0f, 0.0f};
    for (std::int64_t i = threadIdx.x; i < a.d; i += Threads) welford_add(w, __bfloat162float(x[i]));
    w = warp_welford(w);
    if (threadIdx.x % 32 == 0) partial[threadIdx.x / 32] = w;
    __syncthreads();
    if (threadIdx.x == 0) {
      Welford total = partial[0];
      for (int k = 1; k < Threads / 32; ++k) total = welford_merge(total, partial[k]);
      row_moments = total;
    }
    __syncthreads();
    const Welford m = row_moments;
    const float r = rsqrtf(m.m2 / static_cast<float>(a.d) + a.eps);
    for (std::int64_t i = threadIdx.x; i < a.d; i += Threads) {
      a.out[row * a.d + i] = layer_norm_value(__bfloat162float(x[i]), m.mean, r, a.weight[i], a.bias[i]);
    }
    __syncthreads();  // row_moments is rewritten by the next row
  }
}

// D = 1152, every address 4-byte aligned: one warp per row, 18 pairs a lane.
template <int Threads>
__global__ void layer_norm_d1152_warp_kernel(LayerNormArgs a) {
  constexpr int kPairs = 1152 / 2 / 32;
  constexpr std::int64_t kRowsPerBlock = Threads / 32;
  const int lane = threadIdx.x % 32;
  for (std::int64_t row = blockIdx.x * kRowsPerBlock + threadIdx.x / 32; row < a.rows;
       row += static_cast<std::int64_t>(gridDim.x) * kRowsPerBlock) {
    const auto* x2 = reinterpret_cast<const __nv_bfloat162*>(a.x + row * 1152);
    float2 xv[kPairs];
    Welford w{0.0f, 0.0f, 0.0f};
#pragma unroll
    for (int k = 0; k < kPairs; ++k) {
      xv[k] = __bfloat1622float2(x2[lane + 32 * k]);
      welford_add(w, xv[k].x);
      welford_add(w, xv[k].y);
    }
    const Welford m = warp_welford(w);
    const float r = rsqrtf(m.m2 / 1152.0f + a.eps);
    __nv_bfloat16* out = a.out + row * 1152;
#pragma unroll
    for (int k = 0; k < kPairs; ++k) {
      const int e = 2 * (lane + 32 * k);
      out[e] = layer_norm_value(xv[k].x, m.mean, r, a.weight[e], a.bias[e]);
      out[e + 1] = layer_norm_value(xv[k].y, m.mean, r, a.weight[e + 1], a.bias[e + 1]);
    }
  }
}

}  // namespace ops::kernel
