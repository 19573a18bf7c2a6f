#pragma once
// FP8 (E4M3) primitives: the pair conversions E4M3 -> FP16 (exact) and
// FP32 -> E4M3 (round to nearest even, saturating to +-448, NaN kept), and
// the FP8 tensor-core MMA m16n8k32 with E4M3 operands and FP32
// accumulators. Warp-collective MMA: every lane of a full warp calls it. On
// the device inline PTX; under DRELIX_DEVICE_EMULATION the emulated forms
// with the same fragment layouts (backend/sim/device_primitives.h).

#include <cuda_runtime.h>

#include <cstdint>

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/device_primitives.h"
#endif

namespace ops {

// Two E4M3 codes (low byte first) as an FP16 pair (low half first).
__device__ __forceinline__ std::uint32_t cvt_e4m3x2_to_f16x2(std::uint16_t pair) {
#if defined(DRELIX_DEVICE_EMULATION)
  return ::drelix::sim::cvt_e4m3x2_to_f16x2(pair);
#else
  std::uint32_t out;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(out) : "h"(pair));
  return out;
#endif
}

// Two FP32 values as E4M3 codes, `lo` in the low byte.
__device__ __forceinline__ std::uint16_t cvt_f32x2_to_e4m3x2(float lo, float hi) {
#if defined(DRELIX_DEVICE_EMULATION)
  return ::drelix::sim::cvt_f32x2_to_e4m3x2(lo, hi);
#else
  std::uint16_t out;
  // The first source lands in the upper half.
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(out) : "f"(hi), "f"(lo));
  return out;
#endif
}

// D = A x B + D: A a 16x32 E4M3 fragment (four registers of four codes), B a
// 32x8 fragment (two registers), D a 16x8 FP32 fragment.
__device__ __forceinline__ void mma_fp8_e4m3(float (&d)[4], const std::uint32_t (&a)[4],
                                             const std::uint32_t (&b)[2]) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mma_m16n8k32_e4m3(d, a, b);
#else
  asm volatile(
      "mma.sync.aligned.kind::f8f6f4.m16n8k32.row.col.f32.e4m3.e4m3.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, "
      "{%8, %9}, {%0, %1, %2, %3};\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#endif
}

}  // namespace ops
