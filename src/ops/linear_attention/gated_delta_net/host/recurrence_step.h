#pragma once
// The token recurrence of the gated delta net as the host references compute
// it, with the direct kernels' rounding points: every 128-term dot product is
// formed as by a warp whose lane l holds elements l, l + 32, l + 64, l + 96
// (a multiply, three fused multiply-adds, then a butterfly sum over the 32
// lanes). Host backend only.

#include <cmath>
#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::detail::gated_delta_net::host_step {

inline constexpr int kD = 128;
inline constexpr std::int64_t kHeadState = kD * kD;

inline float dot128(const float* a, const float* b) {
  float partial[32];
  for (int lane = 0; lane < 32; ++lane) partial[lane] = a[lane] * b[lane];
  for (int i = 1; i < 4; ++i) {
    for (int lane = 0; lane < 32; ++lane) partial[lane] = std::fma(a[lane + 32 * i], b[lane + 32 * i], partial[lane]);
  }
  // The butterfly's lane 0: each step adds the partner `m` lanes up, and
  // only the lanes below `m` feed lane 0 later.
  for (int m = 16; m > 0; m >>= 1) {
    for (int lane = 0; lane < m; ++lane) partial[lane] = partial[lane] + partial[lane + m];
  }
  return partial[0];
}

inline void load_bf16(const std::uint16_t* in, float* out) {
  for (int e = 0; e < kD; ++e) out[e] = drelix::bf16_to_float(in[e]);
}

inline void normalize(float* x) {
  const float inverse = 1.0f / std::sqrt(dot128(x, x) + 1e-6f);
  for (int e = 0; e < kD; ++e) x[e] *= inverse;
}

// One token of one head: q, k (already normalised when asked) and v as
// floats; the state S[v][k] is updated in place; out gets BF16 outputs.
inline void recurrence_step(float* state, const float* q, const float* k, const float* v, float g, float beta,
                            float scale, std::uint16_t* out) {
  const float alpha = std::exp(g);
  for (int c = 0; c < kD; ++c) {
    float* row = state + c * kD;
    const float u = beta * std::fma(-alpha, dot128(row, k), v[c]);
    for (int e = 0; e < kD; ++e) row[e] = std::fma(alpha, row[e], u * k[e]);
    if (out != nullptr) out[c] = drelix::float_to_bf16(scale * dot128(row, q));
  }
}

}  // namespace ops::detail::gated_delta_net::host_step
