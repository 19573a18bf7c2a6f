#pragma once
// Device code of the token-by-token gated delta net (the direct path and the
// batch update). Block (32, 4) per (value head, 16 value columns): warp w owns
// four columns, lane l the keys l, l + 32, l + 64, l + 96, so each thread keeps
// its 16 state values in registers for the whole run. Every 128-term dot
// product is a multiply, three fused multiply-adds and a butterfly over the
// warp, as in the host reference.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"
#include "ops/linear_attention/gated_delta_net/head_map.h"

namespace ops::kernel::gdn {

inline constexpr unsigned kFullMask = 0xffffffffu;

__device__ __forceinline__ float warp_dot(const float (&a)[4], const float (&x)[4]) {
  float p = a[0] * x[0];
#pragma unroll
  for (int i = 1; i < 4; ++i) p = fmaf(a[i], x[i], p);
#pragma unroll
  for (int m = 16; m > 0; m >>= 1) p += __shfl_xor_sync(kFullMask, p, m);
  return p;
}

__device__ __forceinline__ void load_head(const std::uint16_t* row, int lane, bool normalize, float (&x)[4]) {
#pragma unroll
  for (int i = 0; i < 4; ++i) x[i] = drelix::bf16_to_float(row[lane + 32 * i]);
  if (normalize) {
    const float inverse = rsqrtf(warp_dot(x, x) + 1e-6f);
#pragma unroll
    for (int i = 0; i < 4; ++i) x[i] *= inverse;
  }
}

// One token for the warp's four columns: state[j][i] is S[c_j][lane + 32 i].
// A null `out` skips the outputs (q is then not read).
__device__ __forceinline__ void step(float (&state)[4][4], const float (&q)[4], const float (&k)[4],
                                     const std::uint16_t* v, float g, float beta, float scale,
                                     std::uint16_t* out, int lane) {
  const float alpha = expf(g);
  float own = 0.0f;
  if (lane < 4) own = drelix::bf16_to_float(v[lane]);
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    const float value = __shfl_sync(kFullMask, own, j);
    const float u = beta * fmaf(-alpha, warp_dot(state[j], k), value);
#pragma unroll
    for (int i = 0; i < 4; ++i) state[j][i] = fmaf(alpha, state[j][i], u * k[i]);
    if (out != nullptr) {  // warp-uniform: the fold has no output
      const float o = warp_dot(state[j], q);
      if (lane == j) out[j] = drelix::float_to_bf16(scale * o);
    }
  }
}

template <bool Normalize>
__global__ void recurrent_bf16_direct_kernel(detail::gated_delta_net::chunked::Arguments a,
                                             detail::gated_delta_net::HeadMap heads) {
  const int h = static_cast<int>(blockIdx.x);
  const int lane = static_cast<int>(threadIdx.x);
  const int column = 16 * static_cast<int>(blockIdx.z) + 4 * static_cast<int>(threadIdx.y);
  const auto qk_head =
      static_cast<std::int64_t>(detail::gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h)));
  const float* in = reinterpret_cast<const float*>(a.ssm_state_in) + h * 16384ll;
  float state[4][4];
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) state[j][i] = in[(column + j) * 128 + lane + 32 * i];
  }
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  const auto* k = reinterpret_cast<const std::uint16_t*>(a.k);
  const auto* v = reinterpret_cast<const std::uint16_t*>(a.v);
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  for (std::int64_t t = 0; t < a.T; ++t) {
    float qh[4], kh[4];
    load_head(q + (t * a.qk_heads + qk_head) * 128, lane, Normalize, qh);
    load_head(k + (t * a.qk_heads + qk_head) * 128, lane, Normalize, kh);
    const std::int64_t gh = t * a.value_heads + h;
    step(state, qh, kh, v + gh * 128 + column, reinterpret_cast<const float*>(a.g)[gh],
         reinterpret_cast<const float*>(a.beta)[gh], a.scale, out + gh * 128 + column, lane);
  }
  float* result = reinterpret_cast<float*>(a.ssm_state) + h * 16384ll;
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) result[(column + j) * 128 + lane + 32 * i] = state[j][i];
  }
}

template <bool Normalize>
__global__ void recurrent_batch_update_kernel(detail::gated_delta_net::BatchUpdateAccess a) {
  const int h = static_cast<int>(blockIdx.x);
  const std::int64_t b = blockIdx.y;
  const int lane = static_cast<int>(threadIdx.x);
  const int column = 16 * static_cast<int>(blockIdx.z) + 4 * static_cast<int>(threadIdx.y);
  const detail::gated_delta_net::HeadMap heads{a.qk_heads, a.value_heads, a.multiplier, a.shift, a.group};
  const auto qk_head =
      static_cast<std::int64_t>(detail::gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h)));
  const std::int64_t source = reinterpret_cast<const std::int32_t*>(a.source_slots)[b];
  const std::int64_t destination = reinterpret_cast<const std::int32_t*>(a.destination_slots)[b];
  const float* in = reinterpret_cast<const float*>(a.states_in) +
                    source * static_cast<std::int64_t>(a.slot_stride) + h * 16384ll;
  float state[4][4];
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) state[j][i] = in[(column + j) * 128 + lane + 32 * i];
  }
  float qh[4], kh[4];
  load_head(reinterpret_cast<const std::uint16_t*>(a.q) + (b * a.qk_heads + qk_head) * 128, lane, Normalize,
            qh);
  load_head(reinterpret_cast<const std::uint16_t*>(a.k) + (b * a.qk_heads + qk_head) * 128, lane, Normalize,
            kh);
  const std::int64_t gh = b * a.value_heads + h;
  step(state, qh, kh, reinterpret_cast<const std::uint16_t*>(a.v) + gh * 128 + column,
       reinterpret_cast<const float*>(a.g)[gh], reinterpret_cast<const float*>(a.beta)[gh], a.scale,
       reinterpret_cast<std::uint16_t*>(a.out) + gh * 128 + column, lane);
  float* result = reinterpret_cast<float*>(a.states_out) +
                  destination * static_cast<std::int64_t>(a.slot_stride) + h * 16384ll;
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) result[(column + j) * 128 + lane + 32 * i] = state[j][i];
  }
}

}  // namespace ops::kernel::gdn
