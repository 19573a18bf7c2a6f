#pragma once
// Warp and block sums of the normalisation kernels.

#include <cuda_runtime.h>

namespace ops::kernel {

__device__ __forceinline__ float warp_sum(float v) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_xor_sync(0xffffffffu, v, offset);
  return v;
}

// Sum over all Threads threads of the block, returned to every thread. Every
// thread must call it; `scratch` holds Threads / 32 floats and may be reused
// after the call returns.
template <int Threads>
__device__ __forceinline__ float block_sum(float v, float* scratch) {
  constexpr int kWarps = Threads / 32;
  v = warp_sum(v);
  if (kWarps == 1) return v;
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  if (lane == 0) scratch[warp] = v;
  __syncthreads();
  float total = lane < kWarps ? scratch[lane] : 0.0f;
  total = warp_sum(total);
  __syncthreads();
  return total;
}

}  // namespace ops::kernel
