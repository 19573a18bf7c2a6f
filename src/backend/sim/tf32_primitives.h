#pragma once
// Emulated form of the TF32 tensor-core MMA (PTX ISA semantics), kept apart
// from device_primitives.h so that only the kernels using it include it.

#include <cstdint>
#include <cstring>

#include "backend/sim/device_primitives.h"

namespace drelix::sim {

// mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32. With g = lane/4 and
// q = lane%4:
//   A (16x8): register j holds row g + 8(j%2), column q + 4(j/2);
//   B (8x8):  register j holds row q + 4j of column g;
//   C/D as for m16n8k16.
// Only the TF32 bits of each operand count (the low 13 mantissa bits are
// dropped); the products are exact in single precision and are added in
// ascending k order onto the accumulator.
inline void mma_m16n8k8_tf32(float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2]) {
  warp_mma(d, a, b, &mma_m16n8k8_tf32_warp);
}

}  // namespace drelix::sim
