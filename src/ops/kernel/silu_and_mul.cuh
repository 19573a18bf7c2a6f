#pragma once
// Device code of ops::silu_mul: out = (gate / (1 + exp(-gate))) * up in
// single precision (exact IEEE division), rounded to BF16 once.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::kernel {

__device__ __forceinline__ float silu_times(float gate, float up) {
  return __fdiv_rn(gate, 1.0f + expf(-gate)) * up;
}

__device__ __forceinline__ __nv_bfloat162 silu_times_pair(__nv_bfloat162 g, __nv_bfloat162 u) {
  const float2 gf = __bfloat1622float2(g);
  const float2 uf = __bfloat1622float2(u);
  return round_bf16_pair(silu_times(gf.x, uf.x), silu_times(gf.y, uf.y));
}

__device__ __forceinline__ __nv_bfloat16 silu_times_one(__nv_bfloat16 g, __nv_bfloat16 u) {
  return round_bf16(silu_times(__bfloat162float(g), __bfloat162float(u)));
}

// Contiguous operands, 4-byte aligned: pairs, then the odd last element.
__global__ void silu_and_mul_kernel(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out,
                                    std::int64_t n) {
  const auto* g2 = reinterpret_cast<const __nv_bfloat162*>(gate);
  const auto* u2 = reinterpret_cast<const __nv_bfloat162*>(up);
  auto* o2 = reinterpret_cast<__nv_bfloat162*>(out);
  const std::int64_t first = grid_first_thread();
  for (std::int64_t i = first; i < n / 2; i += grid_thread_stride()) {
    o2[i] = silu_times_pair(g2[i], u2[i]);
  }
  if ((n & 1) != 0 && first == 0) out[n - 1] = silu_times_one(gate[n - 1], up[n - 1]);
}

__global__ void silu_and_mul_scalar_kernel(const __nv_bfloat16* gate, const __nv_bfloat16* up,
                                           __nv_bfloat16* out, std::int64_t n) {
  for (std::int64_t i = grid_first_thread(); i < n; i += grid_thread_stride()) {
    out[i] = silu_times_one(gate[i], up[i]);
  }
}

// [D, T] views with packed, 4-byte aligned rows; block (x, t) takes pairs
// 512x .. 512x + 511 of token t. Strides are in elements.
__global__ void silu_and_mul_dim0_split_kernel(const __nv_bfloat16* gate, std::int64_t gate_stride,
                                               const __nv_bfloat16* up, std::int64_t up_stride,
                                               __nv_bfloat16* out, std::int32_t d) {
  const std::int64_t t = blockIdx.y;
  const auto* g2 = reinterpret_cast<const __nv_bfloat162*>(gate + t * gate_stride);
  const auto* u2 = reinterpret_cast<const __nv_bfloat162*>(up + t * up_stride);
  auto* o2 = reinterpret_cast<__nv_bfloat162*>(out + t * d);
  const std::int32_t pairs = d / 2;
  const std::int32_t begin = static_cast<std::int32_t>(blockIdx.x) * 512;
  const std::int32_t end = min(pairs, begin + 512);
  for (std::int32_t j = begin + static_cast<std::int32_t>(threadIdx.x); j < end; j += blockDim.x) {
    o2[j] = silu_times_pair(g2[j], u2[j]);
  }
}

struct SiluStridedShape {
  std::int32_t ne[4];
  std::int64_t gate_nb[4];  // bytes
  std::int64_t up_nb[4];    // bytes
};

__global__ void silu_and_mul_strided_input_kernel(const char* gate, const char* up, __nv_bfloat16* out,
                                                  SiluStridedShape shape, std::int64_t n) {
  for (std::int64_t i = grid_first_thread(); i < n; i += grid_thread_stride()) {
    std::int64_t rest = i;
    std::int64_t gate_offset = 0;
    std::int64_t up_offset = 0;
#pragma unroll
    for (int dim = 0; dim < 4; ++dim) {
      const std::int64_t index = rest % shape.ne[dim];
      rest /= shape.ne[dim];
      gate_offset += index * shape.gate_nb[dim];
      up_offset += index * shape.up_nb[dim];
    }
    out[i] = silu_times_one(*reinterpret_cast<const __nv_bfloat16*>(gate + gate_offset),
                            *reinterpret_cast<const __nv_bfloat16*>(up + up_offset));
  }
}

}  // namespace ops::kernel
