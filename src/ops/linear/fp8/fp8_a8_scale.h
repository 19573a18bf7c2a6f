#pragma once
// The per-token scale rule of the FP8 A8 quantiser, shared by the kernel and
// the host reference so both give the same bits: scale = max|v| / 448
// (correctly rounded), codes = E4M3(v x 1/scale). A token whose maximum is 0,
// or so small that 1/scale overflows, gets scale 0 and all codes 0, never NaN
// codes from its zero elements.

#include "core/numeric_codecs.h"

namespace ops::detail {

struct Fp8TokenScale {
  float scale = 0.0f;
  float reciprocal = 0.0f;
};

DRELIX_HOST_DEVICE inline Fp8TokenScale fp8_a8_token_scale(float max_magnitude) {
  Fp8TokenScale s;
  if (!(max_magnitude > 0.0f)) return s;
  const float scale = max_magnitude / 448.0f;
  if (!(scale > 0.0f)) return s;
  const float reciprocal = 1.0f / scale;
  if (!(reciprocal <= 3.40282347e+38f)) return s;  // overflowed to infinity
  s.scale = scale;
  s.reciprocal = reciprocal;
  return s;
}

}  // namespace ops::detail
