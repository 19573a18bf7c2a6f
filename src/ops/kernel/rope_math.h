#pragma once
// Angles of the rotary embedding, shared by the host references and the
// kernels so every route rotates by the same single-precision sin and cos.
// Pair i of a head rotates elements i and i + R/2 by position x f_i:
// - text (one position per token): f_i = theta^(-2i/R);
// - vision (row and column): component i / 18, f = theta^(-2(i mod 18)/36);
// - MRoPE (three positions): component i mod 3, f_i as in text.
// f is the table value where a table holds it (theta 10000000 with R 64, and
// theta 10000 for vision), otherwise theta^e in double rounded to single.
// The DFlash angles (text, D 128, R 128, theta 10000000) are formed in double
// precision, reduced by the nearest multiple of 2 pi, then rounded to single.

#include <math.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/dflash_rope.h"

namespace ops::kernel {

enum RopePositions : std::int32_t {
  kRopeText = 1,    // positions [T]
  kRopeVision = 2,  // positions [T, 2]
  kRopeMrope = 3,   // positions [T, 3]
};

inline constexpr float kDflashRopeTheta = 10000000.0f;
inline constexpr float kVisionRopeTheta = 10000.0f;

struct RopeTables {
  const float* text;    // 32 values
  const float* vision;  // 18 values
};

struct RopeAngleSpec {
  std::int32_t positions_mode = kRopeText;  // RopePositions
  std::int32_t rotary_dim = 0;
  float theta = 0.0f;
  bool dflash = false;  // double-precision DFlash angles
};

DRELIX_HOST_DEVICE inline float rope_frequency(const RopeAngleSpec& spec, const RopeTables& tables,
                                               std::int32_t j, std::int32_t span) {
  if (spec.positions_mode == kRopeVision && spec.theta == kVisionRopeTheta) return tables.vision[j];
  if (spec.positions_mode != kRopeVision && spec.theta == kDflashRopeTheta && span == 64) {
    return tables.text[j];
  }
  return static_cast<float>(pow(static_cast<double>(spec.theta), -2.0 * j / span));
}

// sin and cos of pair i of token t; `positions` holds component a of token t
// at a * tokens + t.
DRELIX_HOST_DEVICE inline void rope_sincos(const RopeAngleSpec& spec, const RopeTables& tables,
                                           const std::int32_t* positions, std::int64_t tokens, std::int64_t t,
                                           std::int32_t i, float* s, float* c) {
  float angle = 0.0f;
  if (spec.dflash) {
    angle = dflash_rope_angle(positions[t], i);
  } else {
    std::int32_t component = 0;
    std::int32_t j = i;
    std::int32_t span = spec.rotary_dim;
    if (spec.positions_mode == kRopeVision) {
      component = i / 18;
      j = i % 18;
      span = 36;
    } else if (spec.positions_mode == kRopeMrope) {
      component = i % 3;
    }
    const float position = static_cast<float>(positions[component * tokens + t]);
    angle = position * rope_frequency(spec, tables, j, span);
  }
  *s = sinf(angle);
  *c = cosf(angle);
}

// The rotation of one pair, rounded to BF16 by the caller.
DRELIX_HOST_DEVICE inline void rope_rotate(float a, float b, float s, float c, float* ra, float* rb) {
  *ra = a * c - b * s;
  *rb = a * s + b * c;
}

}  // namespace ops::kernel
