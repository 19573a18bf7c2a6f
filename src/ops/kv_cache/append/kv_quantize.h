#pragma once
// Scale and code rules of the quantised KV-cache formats, shared by the host
// reference and the kernels so both produce the same bits. All arithmetic is
// single precision; conversions round to nearest, ties to even.
//
// - bf16: K copied, V stored as FP16 (RNE, saturating to +-65504).
// - int8: groups of 64 elements, FP16 scale amax / 127, codes RNE(x / scale)
//   clamped to [-127, 127].
// - fp8: one FP16 scale per head, amax / 448 clamped to [2^-24, 65504], E4M3
//   codes of x / scale (saturating).
// - nvfp4: groups of 16 elements, E4M3 scale byte of amax / 6 clamped to
//   [2^-9, 448], E2M1 codes of x / decoded scale (saturating); byte k of a
//   group holds element 2k in its low nibble and 2k + 1 in its high nibble.
// Keys of the quantised formats (and values of nvfp4 and k8v4) are stored
// rotated by the normalised 256-point Walsh-Hadamard transform.

#include <math.h>

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::kv {

inline constexpr int kHeadDim = 256;
inline constexpr int kPageTokens = 64;

// ---- bf16 ---------------------------------------------------------------

// A BF16 value stored as an FP16 V element: RNE, saturating to +-65504 so a
// finite value beyond FP16's range never becomes an infinity (which would turn
// every later attention output over the slot into NaN). NaN stays NaN.
DRELIX_HOST_DEVICE inline std::uint16_t fp16_value(float x) {
  x = x > 65504.0f ? 65504.0f : (x < -65504.0f ? -65504.0f : x);
  return drelix::float_to_fp16(x);
}

DRELIX_HOST_DEVICE inline std::uint16_t fp16_value_of_bf16(std::uint16_t bits) {
  return fp16_value(drelix::bf16_to_float(bits));
}

// ---- int8 ---------------------------------------------------------------

DRELIX_HOST_DEVICE inline std::uint16_t int8_group_scale(float amax) {
  return drelix::float_to_fp16(amax > 0.0f ? amax / 127.0f : 0.0f);
}

// 1 / scale, or 0 for a zero scale (then every code is 0).
DRELIX_HOST_DEVICE inline float int8_inverse_scale(std::uint16_t scale) {
  const float s = drelix::fp16_to_float(scale);
  return s > 0.0f ? 1.0f / s : 0.0f;
}

DRELIX_HOST_DEVICE inline std::int8_t int8_code(float x, float inverse) {
  if (inverse == 0.0f) return 0;
  float q = rintf(x * inverse);
  q = q > 127.0f ? 127.0f : (q < -127.0f ? -127.0f : q);
  return static_cast<std::int8_t>(q);
}

// ---- fp8 ----------------------------------------------------------------

DRELIX_HOST_DEVICE inline std::uint16_t fp8_head_scale(float amax) {
  if (!(amax > 0.0f)) return 0;
  float s = amax / 448.0f;
  s = s < 0x1p-24f ? 0x1p-24f : s;
  s = s > 65504.0f ? 65504.0f : s;
  return drelix::float_to_fp16(s);
}

DRELIX_HOST_DEVICE inline float fp8_inverse_scale(std::uint16_t scale) {
  return scale == 0 ? 0.0f : 1.0f / drelix::fp16_to_float(scale);
}

DRELIX_HOST_DEVICE inline std::uint8_t fp8_code(float x, float inverse) {
  return inverse == 0.0f ? std::uint8_t{0} : drelix::float_to_e4m3(x * inverse);
}

// ---- nvfp4 --------------------------------------------------------------

DRELIX_HOST_DEVICE inline std::uint8_t nvfp4_group_scale(float amax) {
  if (!(amax > 0.0f)) return 0;
  float s = amax / 6.0f;
  s = s < 0x1p-9f ? 0x1p-9f : s;
  s = s > 448.0f ? 448.0f : s;
  return drelix::float_to_e4m3(s);
}

// The 4-bit code (low nibble) of x in a group with scale byte `scale`.
DRELIX_HOST_DEVICE inline std::uint8_t nvfp4_code(float x, std::uint8_t scale) {
  return scale == 0 ? std::uint8_t{0} : drelix::float_to_e2m1(x / drelix::e4m3_to_float(scale));
}

// ---- rotation -----------------------------------------------------------

// The normalised Walsh-Hadamard transform of 256 values in natural order,
// y[i] = 1/16 * sum_k (-1)^popcount(i & k) x[k], with the butterfly stages in
// the kernels' order (index bits 0 to 7: first the five bits that select the
// lane, then the three that select a lane's register), then the 1/16 scale.
DRELIX_HOST_DEVICE inline void hadamard256(float* x) {
  for (int bit = 1; bit < kHeadDim; bit <<= 1) {
    for (int i = 0; i < kHeadDim; ++i) {
      if ((i & bit) != 0) continue;
      const float a = x[i];
      const float b = x[i | bit];
      x[i] = a + b;
      x[i | bit] = a - b;
    }
  }
  for (int i = 0; i < kHeadDim; ++i) x[i] *= 0.0625f;
}

}  // namespace ops::kv
