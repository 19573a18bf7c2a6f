#pragma once
// Decoding of the compressed caches' value and key rows to FP16, eight
// elements (one 16-byte chunk) at a time, with the host references' rounding:
// one FP16 rounding of the exact product of the code and its scale. Shared by
// the tensor-core kernels over the compressed caches. Included only by .cu
// units.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::causal_cache {

// Eight nvfp4 elements, four code bytes (the first in the low byte, even
// elements in the low nibbles) with their group scale, decoded to FP16
// (E2M1 x E4M3, one FP16 rounding of the exact product).
__device__ __forceinline__ uint4 decode_nvfp4_word(std::uint32_t bytes, float scale) {
  std::uint32_t out[4];
#pragma unroll
  for (int e = 0; e < 4; ++e) {
    const auto byte = static_cast<std::uint8_t>(bytes >> (8 * e));
    out[e] = small_t::pack_f16x2(drelix::e2m1_to_float(static_cast<std::uint8_t>(byte & 0x0f)) * scale,
                                 drelix::e2m1_to_float(static_cast<std::uint8_t>(byte >> 4)) * scale);
  }
  return make_uint4(out[0], out[1], out[2], out[3]);
}

// Eight nvfp4 elements (chunk c of a 256-element row: codes bytes 4c..4c+3,
// group scale c / 2) decoded to FP16.
__device__ __forceinline__ uint4 decode_nvfp4_chunk(const std::uint8_t* codes, const std::uint8_t* scales,
                                                    int c) {
  const std::uint32_t bytes = static_cast<std::uint32_t>(codes[4 * c]) |
                              (static_cast<std::uint32_t>(codes[4 * c + 1]) << 8) |
                              (static_cast<std::uint32_t>(codes[4 * c + 2]) << 16) |
                              (static_cast<std::uint32_t>(codes[4 * c + 3]) << 24);
  return decode_nvfp4_word(bytes, drelix::e4m3_to_float(scales[c / 2]));
}

// Eight E4M3 values of chunk c of a row decoded to FP16 (code x row scale).
__device__ __forceinline__ uint4 decode_fp8_chunk(const std::uint8_t* codes, float scale, int c) {
  std::uint32_t out[4];
#pragma unroll
  for (int e = 0; e < 4; ++e) {
    out[e] = small_t::pack_f16x2(drelix::e4m3_to_float(codes[8 * c + 2 * e]) * scale,
                                 drelix::e4m3_to_float(codes[8 * c + 2 * e + 1]) * scale);
  }
  return make_uint4(out[0], out[1], out[2], out[3]);
}

}  // namespace ops::kernel::causal_cache
