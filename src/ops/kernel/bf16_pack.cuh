#pragma once
// The 16-byte unit of the 8-wide BF16 kernels, the BF16 rounding of the
// kernels (through the numeric codecs, so kernels and host references round
// alike) and the grid-stride helpers shared by the element-wise kernels.

#include <cuda_bf16.h>

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::kernel {

// Four BF16 pairs moved as one 16-byte access.
struct alignas(16) Bf16PairPack {
  __nv_bfloat162 pair[4];
};

// Single precision to BF16, round to nearest even.
__device__ __forceinline__ __nv_bfloat16 round_bf16(float v) {
  return __ushort_as_bfloat16(drelix::float_to_bf16(v));
}

__device__ __forceinline__ __nv_bfloat162 round_bf16_pair(float lo, float hi) {
  __nv_bfloat162 pair;
  pair.x = round_bf16(lo);
  pair.y = round_bf16(hi);
  return pair;
}

__device__ __forceinline__ std::int64_t grid_first_thread() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ std::int64_t grid_thread_stride() {
  return static_cast<std::int64_t>(gridDim.x) * blockDim.x;
}

}  // namespace ops::kernel
