#pragma once
// The 16-byte unit of the 8-wide BF16 kernels and the grid-stride helpers
// shared by the element-wise kernels.

#include <cuda_bf16.h>

#include <cstdint>

namespace ops::kernel {

// Four BF16 pairs moved as one 16-byte access.
struct alignas(16) Bf16PairPack {
  __nv_bfloat162 pair[4];
};

__device__ __forceinline__ std::int64_t grid_first_thread() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ std::int64_t grid_thread_stride() {
  return static_cast<std::int64_t>(gridDim.x) * blockDim.x;
}

}  // namespace ops::kernel
