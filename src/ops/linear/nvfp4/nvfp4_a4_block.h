#pragma once
// Quantisation of one block of 16 activations to NVFP4, shared by the kernel
// and the host reference so both give the same bits: s = (d x max|v|) / 6,
// the E4M3 scale e = E4M3(s) (round to nearest even, saturating); a zero e
// gives zero codes; otherwise each code is E2M1((d x v) / E4M3-value(e)).
// The maximum ignores NaN values.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::detail {

// Writes the 8 packed code bytes (value 2m in the low nibble of byte m) and
// returns the scale byte.
DRELIX_HOST_DEVICE inline std::uint8_t nvfp4_a4_quantize_block(const float* v, float divisor,
                                                               std::uint8_t* codes) {
  float a = 0.0f;
  for (int j = 0; j < 16; ++j) {
    const float m = v[j] < 0.0f ? -v[j] : v[j];
    if (m > a) a = m;  // false for NaN: the maximum ignores it
  }
  const std::uint8_t e = drelix::float_to_e4m3((divisor * a) / 6.0f);
  if (e == 0) {
    for (int m = 0; m < 8; ++m) codes[m] = 0;
    return 0;
  }
  const float scale = drelix::e4m3_to_float(e);
  for (int m = 0; m < 8; ++m) {
    const std::uint8_t lo = drelix::float_to_e2m1((divisor * v[2 * m]) / scale);
    const std::uint8_t hi = drelix::float_to_e2m1((divisor * v[2 * m + 1]) / scale);
    codes[m] = static_cast<std::uint8_t>((lo & 0xfu) | ((hi & 0xfu) << 4));
  }
  return e;
}

}  // namespace ops::detail
