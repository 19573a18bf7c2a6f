// Numeric codecs shared by host and device code: BF16, FP16, FP8 E4M3 (OCP)
// and FP4 E2M1 encodings of single-precision values, all rounding to nearest,
// ties to even. Used by the artifact writer, the host reference
// implementations and the kernels, so the same bits come out everywhere.
//
// Encodings:
// - BF16, FP16: IEEE behaviour; values beyond the finite range become
//   infinity; NaN becomes the canonical NaN 0x7fff, as the GPU's conversions
//   give.
// - E4M3 (OCP float8 e4m3fn: bias 7, no infinity, NaN 0x7f/0xff, largest
//   finite 448): saturating, so infinities and finite values beyond 448 become
//   +-448; NaN becomes 0x7f.
// - E2M1 (bias 1, no infinity or NaN, largest 6): saturating to +-6; NaN
//   becomes 0x7 (+6).
// A negative value that rounds to zero keeps its sign (-0).
#pragma once

#include <cstdint>
#include <cstring>

#ifndef DRELIX_HOST_DEVICE
#if defined(__CUDACC__)
#define DRELIX_HOST_DEVICE __host__ __device__
#else
#define DRELIX_HOST_DEVICE
#endif
#endif

namespace drelix {
namespace codec_detail {

DRELIX_HOST_DEVICE inline std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

DRELIX_HOST_DEVICE inline float bits_float(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// value >> shift, rounded to nearest, ties to even.
DRELIX_HOST_DEVICE inline std::uint32_t shift_round_even(std::uint32_t value, int shift) {
  if (shift <= 0) return value;
  if (shift > 31) return 0;
  const std::uint32_t kept = value >> shift;
  const std::uint32_t rest = value & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1);
  return kept + ((rest > half || (rest == half && (kept & 1u) != 0)) ? 1u : 0u);
}

// Magnitude code (exponent and mantissa fields, no sign) of a finite,
// non-negative float given by its bits, in a format with `Mantissa` mantissa
// bits and exponent bias `Bias`. Codes past the format's largest finite value
// come out larger than it; callers apply their overflow rule.
template <int Mantissa, int Bias>
DRELIX_HOST_DEVICE inline std::uint32_t encode_magnitude(std::uint32_t abs_bits) {
  const int exponent_field = static_cast<int>(abs_bits >> 23);
  if (exponent_field == 0) return 0;  // float subnormals are below every target's half-ulp
  const int exponent = exponent_field - 127;
  const std::uint32_t mantissa = abs_bits & 0x7fffffu;
  constexpr int kMinExponent = 1 - Bias;
  if (exponent >= kMinExponent) {
    // The rounding carry runs from the mantissa into the exponent field.
    const std::uint32_t combined = (static_cast<std::uint32_t>(exponent + Bias) << 23) | mantissa;
    return shift_round_even(combined, 23 - Mantissa);
  }
  // Subnormal in the target: count units of its smallest subnormal.
  return shift_round_even(mantissa | 0x800000u, 23 - Mantissa + (kMinExponent - exponent));
}

// Value of a magnitude code of such a format (no specials).
template <int Mantissa, int Bias>
DRELIX_HOST_DEVICE inline float decode_magnitude(std::uint32_t code) {
  const std::uint32_t exponent_field = code >> Mantissa;
  const std::uint32_t mantissa = code & ((1u << Mantissa) - 1u);
  if (exponent_field == 0) {
    // mantissa * 2^(1 - Bias - Mantissa), exact in single precision.
    return static_cast<float>(mantissa) *
           bits_float(static_cast<std::uint32_t>(127 + 1 - Bias - Mantissa) << 23);
  }
  return bits_float(((exponent_field + 127u - static_cast<std::uint32_t>(Bias)) << 23) |
                    (mantissa << (23 - Mantissa)));
}

}  // namespace codec_detail

// ---- BF16 -------------------------------------------------------------------

DRELIX_HOST_DEVICE inline float bf16_to_float(std::uint16_t bits) {
  return codec_detail::bits_float(static_cast<std::uint32_t>(bits) << 16);
}

DRELIX_HOST_DEVICE inline std::uint16_t float_to_bf16(float value) {
  const std::uint32_t bits = codec_detail::float_bits(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t abs_bits = bits & 0x7fffffffu;
  // Round to nearest even by adding just under half a unit plus the kept
  // part's low bit; the carry runs into the exponent. Infinity passes through
  // unchanged; overflow rounds into it. Without branches, so that loops of
  // conversions vectorise.
  const std::uint32_t rounded = (abs_bits + 0x7fffu + ((abs_bits >> 16) & 1u)) >> 16;
  return static_cast<std::uint16_t>(abs_bits > 0x7f800000u ? 0x7fffu : (sign | rounded));
}

// ---- FP16 -------------------------------------------------------------------

DRELIX_HOST_DEVICE inline float fp16_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t magnitude = bits & 0x7fffu;
  if (magnitude >= 0x7c00u) {
    // Infinity or NaN, keeping the payload.
    return codec_detail::bits_float(sign | 0x7f800000u | ((magnitude & 0x3ffu) << 13));
  }
  return codec_detail::bits_float(
      sign | codec_detail::float_bits(codec_detail::decode_magnitude<10, 15>(magnitude)));
}

DRELIX_HOST_DEVICE inline std::uint16_t float_to_fp16(float value) {
  const std::uint32_t bits = codec_detail::float_bits(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t abs_bits = bits & 0x7fffffffu;
  if (abs_bits > 0x7f800000u) return 0x7fffu;
  if (abs_bits == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t code = codec_detail::encode_magnitude<10, 15>(abs_bits);
  if (code > 0x7c00u) code = 0x7c00u;
  return static_cast<std::uint16_t>(sign | code);
}

// ---- FP8 E4M3 ---------------------------------------------------------------

DRELIX_HOST_DEVICE inline float e4m3_to_float(std::uint8_t code) {
  const std::uint32_t magnitude = code & 0x7fu;
  const std::uint32_t sign = static_cast<std::uint32_t>(code & 0x80u) << 24;
  if (magnitude == 0x7fu) return codec_detail::bits_float(sign | 0x7fc00000u);
  return codec_detail::bits_float(sign |
                                  codec_detail::float_bits(codec_detail::decode_magnitude<3, 7>(magnitude)));
}

DRELIX_HOST_DEVICE inline std::uint8_t float_to_e4m3(float value) {
  const std::uint32_t bits = codec_detail::float_bits(value);
  const std::uint32_t sign = (bits >> 24) & 0x80u;
  const std::uint32_t abs_bits = bits & 0x7fffffffu;
  if (abs_bits > 0x7f800000u) return 0x7fu;
  std::uint32_t code = abs_bits == 0x7f800000u ? 0x7eu : codec_detail::encode_magnitude<3, 7>(abs_bits);
  if (code > 0x7eu) code = 0x7eu;
  return static_cast<std::uint8_t>(sign | code);
}

// ---- FP4 E2M1 ---------------------------------------------------------------

// `code` holds the 4-bit code in its low nibble; the high nibble is ignored.
DRELIX_HOST_DEVICE inline float e2m1_to_float(std::uint8_t code) {
  const std::uint32_t sign = static_cast<std::uint32_t>(code & 0x8u) << 28;
  return codec_detail::bits_float(
      sign | codec_detail::float_bits(codec_detail::decode_magnitude<1, 1>(code & 0x7u)));
}

// Returns the 4-bit code in the low nibble.
DRELIX_HOST_DEVICE inline std::uint8_t float_to_e2m1(float value) {
  const std::uint32_t bits = codec_detail::float_bits(value);
  const std::uint32_t sign = (bits >> 28) & 0x8u;
  const std::uint32_t abs_bits = bits & 0x7fffffffu;
  if (abs_bits > 0x7f800000u) return 0x7u;
  std::uint32_t code = abs_bits == 0x7f800000u ? 0x7u : codec_detail::encode_magnitude<1, 1>(abs_bits);
  if (code > 0x7u) code = 0x7u;
  return static_cast<std::uint8_t>(sign | code);
}

}  // namespace drelix
