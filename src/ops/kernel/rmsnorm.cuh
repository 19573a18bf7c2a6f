#pragma once
// Device code of the RMS norms: r = rsqrt(eps + sum(x^2) / D) per row, then
// the epilogue E (0: (r x)(1 + w); 1: (r x) w; 2: ((r x) w) SiLU(z)), one
// BF16 rounding. The bf16x2 kernels need every address 4-byte aligned and D
// even. `EarlyGate` loads the gate z with x (registers) instead of in the
// epilogue; the result is the same.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"
#include "ops/kernel/block_reduce.cuh"

namespace ops::kernel {

template <int E>
__device__ __forceinline__ float rms_epilogue(float normed, float w, float z) {
  if constexpr (E == 0) {
    return normed * (1.0f + w);
  } else if constexpr (E == 1) {
    return normed * w;
  } else {
    return (normed * w) * __fdiv_rn(z, 1.0f + expf(-z));
  }
}

struct RmsNormArgs {
  const __nv_bfloat16* x;
  const __nv_bfloat16* weight;
  const __nv_bfloat16* z;  // null unless E == 2
  __nv_bfloat16* out;
  std::int64_t d;
  std::int64_t rows;
  float eps;
};

template <int E>
__device__ __forceinline__ __nv_bfloat162 rms_pair(float2 x, float r, float2 w, float2 z) {
  return round_bf16_pair(rms_epilogue<E>(r * x.x, w.x, z.x), rms_epilogue<E>(r * x.y, w.y, z.y));
}

__device__ __forceinline__ float2 load_pair(const __nv_bfloat16* base, std::int64_t pair) {
  return __bfloat1622float2(reinterpret_cast<const __nv_bfloat162*>(base)[pair]);
}

// One block per row; thread t holds pairs t, t + Threads, ... (at most Pairs)
// in registers so the row is read once.
template <int E, int Threads, int Pairs, bool EarlyGate, int FixedD>
__device__ __forceinline__ void rmsnorm_cta_row(const RmsNormArgs& a, std::int64_t row) {
  __shared__ float scratch[Threads / 32];
  const std::int64_t d = FixedD > 0 ? FixedD : a.d;
  const std::int64_t pairs = d / 2;
  const __nv_bfloat16* x = a.x + row * d;
  float2 xv[Pairs];
  float2 zv[Pairs];
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < Pairs; ++k) {
    const std::int64_t p = threadIdx.x + static_cast<std::int64_t>(k) * Threads;
    xv[k] = p < pairs ? load_pair(x, p) : make_float2(0.0f, 0.0f);
    if (E == 2 && EarlyGate && p < pairs) zv[k] = load_pair(a.z + row * d, p);
    sum += xv[k].x * xv[k].x + xv[k].y * xv[k].y;
  }
  const float r = rsqrtf(a.eps + block_sum<Threads>(sum, scratch) / static_cast<float>(d));
  auto* out = reinterpret_cast<__nv_bfloat162*>(a.out + row * d);
#pragma unroll
  for (int k = 0; k < Pairs; ++k) {
    const std::int64_t p = threadIdx.x + static_cast<std::int64_t>(k) * Threads;
    if (p >= pairs) break;
    float2 z = make_float2(0.0f, 0.0f);
    if (E == 2) z = EarlyGate ? zv[k] : load_pair(a.z + row * d, p);
    out[p] = rms_pair<E>(xv[k], r, load_pair(a.weight, p), z);
  }
}

// One warp per row, Threads / 32 rows per block; D <= 256.
template <int E, int Threads, bool EarlyGate, int FixedD>
__device__ __forceinline__ void rmsnorm_warp_rows(const RmsNormArgs& a) {
  constexpr int kPairs = 4;
  const std::int64_t row = static_cast<std::int64_t>(blockIdx.x) * (Threads / 32) + threadIdx.x / 32;
  if (row >= a.rows) return;  // whole warps leave together
  const int lane = threadIdx.x % 32;
  const std::int64_t d = FixedD > 0 ? FixedD : a.d;
  const std::int64_t pairs = d / 2;
  const __nv_bfloat16* x = a.x + row * d;
  float2 xv[kPairs];
  float2 zv[kPairs];
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < kPairs; ++k) {
    const std::int64_t p = lane + 32 * k;
    xv[k] = p < pairs ? load_pair(x, p) : make_float2(0.0f, 0.0f);
    if (E == 2 && EarlyGate && p < pairs) zv[k] = load_pair(a.z + row * d, p);
    sum += xv[k].x * xv[k].x + xv[k].y * xv[k].y;
  }
  const float r = rsqrtf(a.eps + warp_sum(sum) / static_cast<float>(d));
  auto* out = reinterpret_cast<__nv_bfloat162*>(a.out + row * d);
#pragma unroll
  for (int k = 0; k < kPairs; ++k) {
    const std::int64_t p = lane + 32 * k;
    if (p >= pairs) break;
    float2 z = make_float2(0.0f, 0.0f);
    if (E == 2) z = EarlyGate ? zv[k] : load_pair(a.z + row * d, p);
    out[p] = rms_pair<E>(xv[k], r, load_pair(a.weight, p), z);
  }
}

template <int E, int Threads, int Pairs, bool EarlyGate, int FixedD>
__global__ void rmsnorm_cta_bf16x2_kernel(RmsNormArgs a) {
  rmsnorm_cta_row<E, Threads, Pairs, EarlyGate, FixedD>(a, blockIdx.x);
}

template <int E>
__global__ void rmsnorm_d2048_bf16x2_kernel(RmsNormArgs a) {
  rmsnorm_cta_row<E, 512, 2, true, 2048>(a, blockIdx.x);
}

template <int E, int Threads, bool EarlyGate, int FixedD>
__global__ void rmsnorm_warp_bf16x2_kernel(RmsNormArgs a) {
  rmsnorm_warp_rows<E, Threads, EarlyGate, FixedD>(a);
}

template <int E, int Threads>
__global__ void rmsnorm_d128_bf16x2_kernel(RmsNormArgs a) {
  rmsnorm_warp_rows<E, Threads, true, 128>(a);
}

// Any D and alignment: one block of 256 threads per row, element by element.
template <int E>
__global__ void rmsnorm_generic_kernel(RmsNormArgs a) {
  __shared__ float scratch[256 / 32];
  const std::int64_t row = blockIdx.x;
  const __nv_bfloat16* x = a.x + row * a.d;
  float sum = 0.0f;
  for (std::int64_t i = threadIdx.x; i < a.d; i += 256) {
    const float v = __bfloat162float(x[i]);
    sum += v * v;
  }
  const float r = rsqrtf(a.eps + block_sum<256>(sum, scratch) / static_cast<float>(a.d));
  for (std::int64_t i = threadIdx.x; i < a.d; i += 256) {
    const float z = E == 2 ? __bfloat162float(a.z[row * a.d + i]) : 0.0f;
    a.out[row * a.d + i] =
        round_bf16(rms_epilogue<E>(r * __bfloat162float(x[i]), __bfloat162float(a.weight[i]), z));
  }
}

}  // namespace ops::kernel
