#pragma once
// Matrix primitives of the tensor-core kernels: ldmatrix loads of 8x8 16-bit
// matrices from shared memory into warp fragments and the m16n8k16 MMA with
// BF16 or FP16 operands and FP32 accumulators, and the m16n8k32 MMA over
// signed bytes with s32 accumulators. Warp-collective: every lane of
// a full warp calls them together. On the device inline PTX; under
// DRELIX_DEVICE_EMULATION the emulated forms with the same fragment layouts
// (backend/sim/device_primitives.h documents them).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"

namespace ops {

#if defined(DRELIX_DEVICE_EMULATION)
#define OPS_LDMATRIX(count, transposed) \
  ::drelix::sim::ldmatrix<count, transposed>(r, reinterpret_cast<const void*>(address))
#endif

__device__ __forceinline__ void ldmatrix_x1(std::uint32_t (&r)[1], SharedAddress address) {
#if defined(DRELIX_DEVICE_EMULATION)
  OPS_LDMATRIX(1, false);
#else
  asm volatile("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%1];\n" : "=r"(r[0]) : "r"(address));
#endif
}

__device__ __forceinline__ void ldmatrix_x2(std::uint32_t (&r)[2], SharedAddress address) {
#if defined(DRELIX_DEVICE_EMULATION)
  OPS_LDMATRIX(2, false);
#else
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0, %1}, [%2];\n"
               : "=r"(r[0]), "=r"(r[1])
               : "r"(address));
#endif
}

__device__ __forceinline__ void ldmatrix_x4(std::uint32_t (&r)[4], SharedAddress address) {
#if defined(DRELIX_DEVICE_EMULATION)
  OPS_LDMATRIX(4, false);
#else
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(address));
#endif
}

__device__ __forceinline__ void ldmatrix_x2_t(std::uint32_t (&r)[2], SharedAddress address) {
#if defined(DRELIX_DEVICE_EMULATION)
  OPS_LDMATRIX(2, true);
#else
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0, %1}, [%2];\n"
               : "=r"(r[0]), "=r"(r[1])
               : "r"(address));
#endif
}

__device__ __forceinline__ void ldmatrix_x4_t(std::uint32_t (&r)[4], SharedAddress address) {
#if defined(DRELIX_DEVICE_EMULATION)
  OPS_LDMATRIX(4, true);
#else
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(address));
#endif
}

#if defined(DRELIX_DEVICE_EMULATION)
#undef OPS_LDMATRIX
#endif

// D = A x B + D: A a 16x16 fragment (four registers of two elements), B a
// 16x8 fragment (two registers), D a 16x8 FP32 fragment.
__device__ __forceinline__ void mma_bf16(float (&d)[4], const std::uint32_t (&a)[4],
                                         const std::uint32_t (&b)[2]) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mma_m16n8k16<true>(d, a, b);
#else
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, "
      "{%8, %9}, {%0, %1, %2, %3};\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#endif
}

__device__ __forceinline__ void mma_f16(float (&d)[4], const std::uint32_t (&a)[4],
                                        const std::uint32_t (&b)[2]) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mma_m16n8k16<false>(d, a, b);
#else
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, "
      "{%8, %9}, {%0, %1, %2, %3};\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#endif
}

// D = A x B + D over signed bytes: A a 16x32 s8 fragment (four registers of
// four bytes), B a 32x8 fragment (two registers), D a 16x8 s32 fragment.
__device__ __forceinline__ void mma_s8(std::int32_t (&d)[4], const std::uint32_t (&a)[4],
                                       const std::uint32_t (&b)[2]) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mma_m16n8k32_s8(d, a, b);
#else
  asm volatile(
      "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, "
      "{%8, %9}, {%0, %1, %2, %3};\n"
      : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#endif
}

}  // namespace ops
