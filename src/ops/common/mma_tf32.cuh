#pragma once
// The m16n8k8 tensor-core MMA with TF32 operands and FP32 accumulators.
// Warp-collective. Operands are FP32 bit patterns of which only the TF32 bits
// count: round them first (to nearest) where the arithmetic asks for it. On
// the device inline PTX; under DRELIX_DEVICE_EMULATION the emulated form with
// the same fragment layout (backend/sim/tf32_primitives.h documents it).

#include <cuda_runtime.h>

#include <cstdint>

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/tf32_primitives.h"
#endif

namespace ops {

// D = A x B + D: A a 16x8 fragment (four registers), B an 8x8 fragment (two
// registers), D a 16x8 FP32 fragment.
__device__ __forceinline__ void mma_tf32(float (&d)[4], const std::uint32_t (&a)[4],
                                         const std::uint32_t (&b)[2]) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mma_m16n8k8_tf32(d, a, b);
#else
  asm volatile(
      "mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, "
      "{%8, %9}, {%0, %1, %2, %3};\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#endif
}

}  // namespace ops
