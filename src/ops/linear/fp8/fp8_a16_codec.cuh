#pragma once
// E4M3 code conversions of the FP8 A16 kernels, all exact: a code pair to
// two FP32 values (through FP16) for the SIMT kernels, and a code pair to a
// BF16 pair for the tensor-core kernels (every E4M3 value is a BF16 value).

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/fp8.cuh"
#include "ops/linear/fp8/fp8_a16_gemv.cuh"

namespace ops::detail {

// Two E4M3 codes (low byte first) as FP32 values, through an FP16 pair.
__device__ __forceinline__ float2 decode_fp8_e4m3x2(std::uint16_t pair) {
  const std::uint32_t halves = cvt_e4m3x2_to_f16x2(pair);
  return make_float2(__half2float(__ushort_as_half(static_cast<unsigned short>(halves & 0xffffu))),
                     __half2float(__ushort_as_half(static_cast<unsigned short>(halves >> 16))));
}

// Two E4M3 codes (low byte first) as a BF16 pair.
__device__ __forceinline__ std::uint32_t fp8_e4m3x2_to_bf16x2_bits(std::uint32_t pair) {
  const std::uint32_t lo = __float_as_uint(fp8_e4m3_to_float(pair & 0xffu)) >> 16;
  const std::uint32_t hi = __float_as_uint(fp8_e4m3_to_float((pair >> 8) & 0xffu)) >> 16;
  return lo | (hi << 16);
}

}  // namespace ops::detail
