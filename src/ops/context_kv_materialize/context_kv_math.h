#pragma once
// Arithmetic of the context KV materialisation shared by the host reference
// and the kernels: the group-scaled projection step, the key RMS norm factor
// and the rotary embedding of one dimension pair (angles from
// ops/common/dflash_rope.h).

#include <math.h>

#include <cstdint>

#include "ops/common/dflash_rope.h"

namespace ops::detail::context_kv {

inline constexpr int kFeatures = 5120;
inline constexpr int kOutputs = 1024;
inline constexpr int kHeadDim = 128;
inline constexpr int kRing = 2048;

// Accumulates one scale group: y + partial * (scale * factor).
DRELIX_HOST_DEVICE inline float add_group(float y, float partial, float scale, float factor) {
  return fmaf(partial, scale * factor, y);
}

// (z_i, z_{i+64}) rotated by the angle with cosine c and sine s.
DRELIX_HOST_DEVICE inline void rotate_pair(float low, float high, float c, float s, float* out_low,
                                           float* out_high) {
  *out_low = fmaf(low, c, -(high * s));
  *out_high = fmaf(low, s, high * c);
}

// m = sum_of_squares / 128 + 1e-6 in one fused multiply-add.
DRELIX_HOST_DEVICE inline float norm_mean(float sum_of_squares) {
  return fmaf(sum_of_squares, 1.0f / 128.0f, 1e-6f);
}

}  // namespace ops::detail::context_kv
