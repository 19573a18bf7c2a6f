#pragma once
// Warp and block synchronisation primitives: the butterfly warp sum, named
// barriers, the fast base-2 exponential and the bounds check of indices read
// from device memory. On the device CUDA built-ins and inline PTX; under
// DRELIX_DEVICE_EMULATION the emulated forms (a named barrier is a
// scheduling point; a failed index check faults naming the kernel).

#include <cuda_runtime.h>

#include <cstdint>

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/device_primitives.h"
#endif

namespace ops {

// Sum over `Width` consecutive lanes (a power of two up to 32), returned to
// the first lane of each group (shfl.sync.down).
template <int Width, typename T>
__device__ __forceinline__ T warp_reduce_sum(T value) {
  static_assert(Width >= 1 && Width <= 32 && (Width & (Width - 1)) == 0, "width");
#pragma unroll
  for (int offset = Width / 2; offset > 0; offset >>= 1) {
    value += __shfl_down_sync(0xffffffffu, value, offset, Width);
  }
  return value;
}

// Barrier `id` (1..15; 0 is __syncthreads) for `threads` threads, a multiple
// of 32.
__device__ __forceinline__ void named_barrier_sync(unsigned id, unsigned threads) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::named_barrier(id, threads);
#else
  asm volatile("bar.sync %0, %1;\n" ::"r"(id), "r"(threads) : "memory");
#endif
}

// 2^x with the device's fast approximation (ex2.approx.f32; relative error
// below 2^-22 on the device, exact under emulation).
__device__ __forceinline__ float ex2_approx(float x) {
#if defined(DRELIX_DEVICE_EMULATION)
  return __exp2f(x);
#else
  float y;
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#endif
}

// `value`, an index read from device memory (a block table, a selector) that
// must lie in [0, limit). The device trusts it; under emulation an index
// outside the range is a launch fault naming `what`.
template <typename Index>
__device__ __forceinline__ Index checked_device_index(Index value, std::int64_t limit, const char* what) {
#if defined(DRELIX_DEVICE_EMULATION)
  if (static_cast<std::int64_t>(value) < 0 || static_cast<std::int64_t>(value) >= limit) {
    ::drelix::sim::device_fault(std::string(what) + " " + std::to_string(static_cast<long long>(value)) +
                                " is outside [0, " + std::to_string(limit) + ")");
  }
#else
  (void)limit;
  (void)what;
#endif
  return value;
}

}  // namespace ops
