#pragma once
// Stores of one new BF16 K/V row into a quantised cache row, shared by the
// host references and the kernels of causal attention so both write the same
// bits: int8 (keys rotated, 64-element groups), and the compressed codecs
// fp8 (2), nvfp4 (3) and k8v4 (4) (keys rotated; nvfp4 values rotated too).
// `entry` is the slot index (page * Hkv + head) * 64 + slot.

#include <math.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/kv_cache/append/kv_quantize.h"

namespace ops::cache_rows {

inline constexpr int kFp8 = 2;
inline constexpr int kNvfp4 = 3;

// Stores one new K/V row (BF16 in) into an int8 cache row: keys rotated,
// both coded per 64-element group.
DRELIX_HOST_DEVICE inline void store_int8_row(const std::uint16_t* k_in, const std::uint16_t* v_in,
                                              std::int8_t* k_codes, std::uint16_t* k_scales,
                                              std::int8_t* v_codes, std::uint16_t* v_scales) {
  float k[256];
  float v[256];
  for (int i = 0; i < 256; ++i) {
    k[i] = drelix::bf16_to_float(k_in[i]);
    v[i] = drelix::bf16_to_float(v_in[i]);
  }
  kv::hadamard256(k);
  for (int part = 0; part < 2; ++part) {
    const float* x = part == 0 ? k : v;
    std::int8_t* codes = part == 0 ? k_codes : v_codes;
    std::uint16_t* scales = part == 0 ? k_scales : v_scales;
    for (int g = 0; g < 4; ++g) {
      float amax = 0.0f;
      for (int i = 64 * g; i < 64 * g + 64; ++i) amax = fmaxf(amax, fabsf(x[i]));
      scales[g] = kv::int8_group_scale(amax);
      const float inverse = kv::int8_inverse_scale(scales[g]);
      for (int i = 64 * g; i < 64 * g + 64; ++i) codes[i] = kv::int8_code(x[i], inverse);
    }
  }
}

DRELIX_HOST_DEVICE inline void store_fp8_row(const float* x, void* codes, void* scales, std::int64_t entry) {
  float amax = 0.0f;
  for (int e = 0; e < 256; ++e) amax = fmaxf(amax, fabsf(x[e]));
  const std::uint16_t scale = kv::fp8_head_scale(amax);
  const float inverse = kv::fp8_inverse_scale(scale);
  static_cast<std::uint16_t*>(scales)[entry] = scale;
  auto* out = static_cast<std::uint8_t*>(codes) + entry * 256;
  for (int e = 0; e < 256; ++e) out[e] = kv::fp8_code(x[e], inverse);
}

DRELIX_HOST_DEVICE inline void store_nvfp4_row(const float* x, void* codes, void* scales,
                                               std::int64_t entry) {
  auto* out = static_cast<std::uint8_t*>(codes) + entry * 128;
  auto* group_scales = static_cast<std::uint8_t*>(scales) + entry * 16;
  for (int g = 0; g < 16; ++g) {
    float amax = 0.0f;
    for (int e = 16 * g; e < 16 * g + 16; ++e) amax = fmaxf(amax, fabsf(x[e]));
    const std::uint8_t scale = kv::nvfp4_group_scale(amax);
    group_scales[g] = scale;
    for (int b = 0; b < 8; ++b) {
      const std::uint8_t lo = kv::nvfp4_code(x[16 * g + 2 * b], scale);
      const std::uint8_t hi = kv::nvfp4_code(x[16 * g + 2 * b + 1], scale);
      out[8 * g + b] = static_cast<std::uint8_t>(lo | (hi << 4));
    }
  }
}

// Stores one new BF16 K/V row at slot index `entry` in a compressed codec.
//
DRELIX_HOST_DEVICE inline void store_compressed_row(int kind, const std::uint16_t* k_in,
                                                    const std::uint16_t* v_in, void* k, void* v,
                                                    void* k_scale, void* v_scale, std::int64_t entry) {
  float kx[256];
  float vx[256];
  for (int e = 0; e < 256; ++e) {
    kx[e] = drelix::bf16_to_float(k_in[e]);
    vx[e] = drelix::bf16_to_float(v_in[e]);
  }
  kv::hadamard256(kx);
  if (kind != kFp8) kv::hadamard256(vx);
  if (kind != kNvfp4) {
    store_fp8_row(kx, k, k_scale, entry);
  } else {
    store_nvfp4_row(kx, k, k_scale, entry);
  }
  if (kind != kFp8) {
    store_nvfp4_row(vx, v, v_scale, entry);
  } else {
    store_fp8_row(vx, v, v_scale, entry);
  }
}

}  // namespace ops::cache_rows
