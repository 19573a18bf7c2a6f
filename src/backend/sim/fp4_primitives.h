#pragma once
// Emulated form of the block-scaled FP4 tensor-core MMA (PTX ISA semantics),
// kept apart from device_primitives.h so that only the NVFP4 kernels include
// it.

#include <cstdint>
#include <cstring>

#include "backend/sim/device_primitives.h"

namespace drelix::sim {

// mma.sync.aligned.kind::mxf4nvf4.block_scale.scale_vec::4X.m16n8k64.row.col
// .f32.e2m1.e2m1.f32.ue4m3 with both scale selectors {byte 0, thread 0}.
// With g = lane/4 and q = lane%4 (nibbles, low nibble first):
//   A (16x64): register j holds row g + 8(j%2), columns 8q + 32(j/2) + {0..7};
//   B (64x8):  register j holds rows 8q + 32j + {0..7} of column g;
//   C/D as for m16n8k16.
// Scales: lane 4g supplies the word of A row g, lane 4g + 1 that of row
// g + 8, lane 4g that of B column g; byte i of a word scales K values
// 16i .. 16i + 15. Each product (code x scale) x (code x scale) is exact in
// FP32; the products are added in ascending k order onto the accumulator.
inline void mma_m16n8k64_nvfp4(float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
                               std::uint32_t scale_a, std::uint32_t scale_b) {
  const std::uint32_t scales[2] = {scale_a, scale_b};
  warp_mma(d, a, b, &mma_m16n8k64_nvfp4_warp, scales);
}
}  // namespace drelix::sim
