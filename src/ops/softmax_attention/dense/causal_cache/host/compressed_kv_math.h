#pragma once
// Arithmetic of the host references over the compressed KV caches, with the
// kernels' rounding points: queries rotated in FP32, then FP16 (nvfp4 keys)
// or E4M3 codes with one FP32 scale per row (fp8 keys: fp8 and k8v4); keys
// decoded to FP16 (nvfp4) or kept as E4M3 codes whose row scales multiply the
// FP32 dot product; values decoded to FP16 by one FP16 multiply per element.
// New rows are stored with the KV-cache quantisation rules. Host backend only.

#include <cmath>
#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/softmax_attention/dense/causal_cache/cache_row_store.h"
#include "ops/softmax_attention/dense/causal_cache/host/key_columns.h"

namespace ops::detail::compressed_reference {

inline constexpr std::uint8_t kFp8 = 2;
inline constexpr std::uint8_t kNvfp4 = 3;
inline constexpr std::uint8_t kK8v4 = 4;

inline float round_fp16(float x) { return drelix::fp16_to_float(drelix::float_to_fp16(x)); }

// Keys stored as E4M3 codes with a row scale (fp8, k8v4), else nvfp4 groups.
inline bool fp8_keys(std::uint8_t kind) { return kind != kNvfp4; }
// Values stored as nvfp4 groups of the rotated row (nvfp4, k8v4).
inline bool nvfp4_values(std::uint8_t kind) { return kind != kFp8; }

// One query row as the kernels hold it: x are the FP16 or E4M3 code values,
// scale the row's FP32 E4M3 scale (1 for FP16 queries).
struct Query {
  float x[256];
  float scale = 1.0f;
};

inline Query prepare_query(std::uint8_t kind, const std::uint16_t* row) {
  Query q;
  for (int i = 0; i < 256; ++i) q.x[i] = drelix::bf16_to_float(row[i]);
  kv::hadamard256(q.x);
  if (!fp8_keys(kind)) {
    for (float& x : q.x) x = round_fp16(x);
    return q;
  }
  float amax = 0.0f;
  for (const float x : q.x) amax = std::fmax(amax, std::fabs(x));
  q.scale = amax > 0.0f ? amax / 448.0f : 0.0f;
  const float inverse = q.scale > 0.0f ? 1.0f / q.scale : 0.0f;
  for (float& x : q.x) x = inverse == 0.0f ? 0.0f : drelix::e4m3_to_float(drelix::float_to_e4m3(x * inverse));
  return q;
}

// An nvfp4 row (128 code bytes, 16 scale bytes) decoded to FP16 values.
inline void decode_nvfp4_row(const std::uint8_t* codes, const std::uint8_t* scales, float* out) {
  for (int e = 0; e < 256; ++e) {
    const std::uint8_t byte = codes[e / 2];
    const std::uint8_t code = (e & 1) != 0 ? static_cast<std::uint8_t>(byte >> 4) : (byte & 0x0f);
    out[e] = round_fp16(drelix::e2m1_to_float(code) * drelix::e4m3_to_float(scales[e / 16]));
  }
}

// The cache planes of one layer, by base address.
struct Planes {
  std::uint64_t k = 0, v = 0, k_scale = 0, v_scale = 0;
};

// One key row of slot index `entry` ((page * Hkv + head) * 64 + slot): the
// E4M3 code values with the row's FP16 scale, or the FP16-decoded nvfp4 row
// with scale 1.
inline float load_key(std::uint8_t kind, const Planes& p, std::int64_t entry, float* out) {
  if (!fp8_keys(kind)) {
    decode_nvfp4_row(reinterpret_cast<const std::uint8_t*>(p.k) + entry * 128,
                     reinterpret_cast<const std::uint8_t*>(p.k_scale) + entry * 16, out);
    return 1.0f;
  }
  const auto* codes = reinterpret_cast<const std::uint8_t*>(p.k) + entry * 256;
  for (int e = 0; e < 256; ++e) out[e] = drelix::e4m3_to_float(codes[e]);
  return drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(p.k_scale)[entry]);
}

// One value row decoded to FP16 values (rotated for nvfp4 values).
inline void load_value(std::uint8_t kind, const Planes& p, std::int64_t entry, float* out) {
  if (nvfp4_values(kind)) {
    decode_nvfp4_row(reinterpret_cast<const std::uint8_t*>(p.v) + entry * 128,
                     reinterpret_cast<const std::uint8_t*>(p.v_scale) + entry * 16, out);
    return;
  }
  const auto* codes = reinterpret_cast<const std::uint8_t*>(p.v) + entry * 256;
  const float scale = drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(p.v_scale)[entry]);
  for (int e = 0; e < 256; ++e) out[e] = round_fp16(drelix::e4m3_to_float(codes[e]) * scale);
}

// The raw score of a query against a loaded key: the FP32 dot product, times
// (query scale x key scale) for E4M3 keys.
// The score of a key from its chain dot product (fma(q.x[e], key[e], dot)
// over e, as key_columns::dots forms it).
inline float score_of_dot(std::uint8_t kind, const Query& q, float dot, float key_scale) {
  return fp8_keys(kind) ? dot * (q.scale * key_scale) : dot;
}

// Stores one new BF16 K/V row at slot index `entry` in the cache codec.
inline void store_row(std::uint8_t kind, const std::uint16_t* k_in, const std::uint16_t* v_in,
                      const Planes& p, std::int64_t entry) {
  cache_rows::store_compressed_row(kind, k_in, v_in, reinterpret_cast<void*>(p.k),
                                   reinterpret_cast<void*>(p.v), reinterpret_cast<void*>(p.k_scale),
                                   reinterpret_cast<void*>(p.v_scale), entry);
}

}  // namespace ops::detail::compressed_reference
