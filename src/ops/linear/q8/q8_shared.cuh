#pragma once
// Shared storage of the Q8 kernels: a static 16-byte aligned array of
// exactly the schedule's bytes when they fit the default 48 KiB, the dynamic
// array otherwise (its limit raised once per kernel variant by the launch).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"

namespace ops::detail {

template <std::uint32_t Bytes, bool Dynamic>
__device__ __forceinline__ unsigned char* q8_shared_storage() {
  if constexpr (Dynamic) {
    return dynamic_shared<unsigned char>();
  } else {
    __shared__ __align__(16) unsigned char storage[Bytes];
    return storage;
  }
}

// Two signed 8-bit codes (low byte first) as an exact BF16 pair: the
// difference of 128 + (code & 127) and 128 or 256 (the sign bit) is the
// code, computed without an integer conversion.
__device__ __forceinline__ std::uint32_t q8_bf16_pair_from_s8(std::uint32_t word) {
  std::uint32_t out = 0;
#pragma unroll
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t code = (word >> (8 * i)) & 0xffu;
    const float magnitude = __uint_as_float((0x4300u | (code & 0x7fu)) << 16);
    const float sign = __uint_as_float((0x4300u | (code & 0x80u)) << 16);
    out |= (__float_as_uint(magnitude - sign) >> 16) << (16 * i);
  }
  return out;
}

// Piece position of 16-byte piece `piece` of shared row `row`.
__device__ __forceinline__ int q8_sliced_k_swizzle_64(int piece, int row) { return piece ^ (row & 7); }

}  // namespace ops::detail
