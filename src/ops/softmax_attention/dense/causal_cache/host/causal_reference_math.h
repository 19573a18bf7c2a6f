#pragma once
// Arithmetic shared by the host references of causal attention: decoding of
// the bf16 and int8 cache rows, the query codec of the int8 kernels (rotated
// by the 256-point Hadamard transform, one float scale per 64-element group)
// and the page lookup that bounds-checks every block-table entry it reads.
// Host backend only.

#include <cmath>
#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cache_row_store.h"
#include "ops/softmax_attention/dense/causal_cache/host/key_columns.h"

namespace ops::detail::causal_reference {

inline constexpr float kNegInf = -INFINITY;

// The hardware base-2 exponential of the kernels (ex2.approx); the host uses
// the accurate one, within the approximation's error.
inline float exp2_approx(float x) { return std::exp2(x); }

// Element offset of (page, head, slot) in a plane of `width` elements per row.
inline std::int64_t plane_row(std::int64_t page, std::int32_t hkv, std::int32_t head, std::int64_t slot,
                              std::int32_t width) {
  return ((page * hkv + head) * 64 + slot) * width;
}

// One query row in the int8 kernels' form: rotated, then coded per group.
struct Int8Query {
  std::int8_t codes[256];
  float scales[4];
};

inline Int8Query quantize_query(const std::uint16_t* row) {
  float x[256];
  for (int i = 0; i < 256; ++i) x[i] = drelix::bf16_to_float(row[i]);
  kv::hadamard256(x);
  Int8Query q{};
  for (int g = 0; g < 4; ++g) {
    float amax = 0.0f;
    for (int i = 64 * g; i < 64 * g + 64; ++i) amax = std::fmax(amax, std::fabs(x[i]));
    const float scale = amax > 0.0f ? amax / 127.0f : 0.0f;
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
    q.scales[g] = scale;
    for (int i = 64 * g; i < 64 * g + 64; ++i) q.codes[i] = kv::int8_code(x[i], inverse);
  }
  return q;
}

// Sum over the four groups of (query scale x key scale) x integer dot.
inline float int8_score(const Int8Query& q, const std::int8_t* k_codes, const std::uint16_t* k_scales) {
  float s = 0.0f;
  for (int g = 0; g < 4; ++g) {
    std::int32_t dot = 0;
    for (int i = 64 * g; i < 64 * g + 64; ++i) dot += std::int32_t{q.codes[i]} * k_codes[i];
    s = std::fma(q.scales[g] * drelix::fp16_to_float(k_scales[g]), static_cast<float>(dot), s);
  }
  return s;
}

// An int8 value row decoded to FP16 values (returned as floats).
inline void decode_int8_values(const std::int8_t* codes, const std::uint16_t* scales, float* out) {
  for (int i = 0; i < 256; ++i) {
    const float v = static_cast<float>(codes[i]) * drelix::fp16_to_float(scales[i / 64]);
    out[i] = drelix::fp16_to_float(drelix::float_to_fp16(v));
  }
}

using key_columns::kKeyColumns;

inline float bf16_dot(const std::uint16_t* a, const std::uint16_t* b) {
  float s = 0.0f;
  for (int i = 0; i < 256; ++i) s = std::fma(drelix::bf16_to_float(a[i]), drelix::bf16_to_float(b[i]), s);
  return s;
}

// A BF16 key row as column `col` of its key_columns group; with the query as
// floats, key_columns::dots then gives bf16_dot of each key.
inline void store_key_column(const std::uint16_t* row, float* group, int col) {
  float values[256];
  for (int d = 0; d < 256; ++d) values[d] = drelix::bf16_to_float(row[d]);
  key_columns::store(values, group, col);
}

inline float round_fp16(float x) { return drelix::fp16_to_float(drelix::float_to_fp16(x)); }

using cache_rows::store_int8_row;

}  // namespace ops::detail::causal_reference
