#pragma once
// Device arithmetic shared by the causal-attention kernels over a bf16 or
// int8 paged cache, with the host references' rounding points: BF16 dot
// products as one FMA chain, the int8 query codec (rotated, one float scale
// per 64-element group) and group-wise integer dots, values decoded to FP16,
// new rows stored in the cache's element type. Included only by .cu units.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/kv_cache/append/kv_quantize.h"

namespace ops::kernel::causal_cache {

inline constexpr float kLog2e = 1.44269502f;

__device__ __forceinline__ std::int64_t plane_row(std::int64_t page, int hkv, int head, std::int64_t slot,
                                                  int width) {
  return ((page * hkv + head) * 64 + slot) * width;
}

__device__ __forceinline__ float bf16_dot(const std::uint16_t* a, const std::uint16_t* b) {
  float s = 0.0f;
  for (int i = 0; i < 256; ++i) s = fmaf(drelix::bf16_to_float(a[i]), drelix::bf16_to_float(b[i]), s);
  return s;
}

// One query row in the int8 form.
struct Int8Query {
  std::int8_t codes[256];
  float scales[4];
};

__device__ __forceinline__ void quantize_query(const std::uint16_t* row, Int8Query& q) {
  float x[256];
  for (int i = 0; i < 256; ++i) x[i] = drelix::bf16_to_float(row[i]);
  kv::hadamard256(x);
  for (int g = 0; g < 4; ++g) {
    float amax = 0.0f;
    for (int i = 64 * g; i < 64 * g + 64; ++i) amax = fmaxf(amax, fabsf(x[i]));
    const float scale = amax > 0.0f ? amax / 127.0f : 0.0f;
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
    q.scales[g] = scale;
    for (int i = 64 * g; i < 64 * g + 64; ++i) q.codes[i] = kv::int8_code(x[i], inverse);
  }
}

__device__ __forceinline__ float int8_score(const Int8Query& q, const std::int8_t* k_codes,
                                            const std::uint16_t* k_scales) {
  float s = 0.0f;
  for (int g = 0; g < 4; ++g) {
    std::int32_t dot = 0;
    for (int i = 64 * g; i < 64 * g + 64; ++i) dot += std::int32_t{q.codes[i]} * k_codes[i];
    s = fmaf(q.scales[g] * drelix::fp16_to_float(k_scales[g]), static_cast<float>(dot), s);
  }
  return s;
}

__device__ __forceinline__ float round_fp16(float x) {
  return drelix::fp16_to_float(drelix::float_to_fp16(x));
}

// Element d of a value row: FP16 as stored, or the int8 code times its FP16
// group scale rounded to FP16.
__device__ __forceinline__ float value_at(bool int8_kv, const void* v, const std::uint16_t* v_scale,
                                          std::int64_t row, int d) {
  if (int8_kv) {
    const float x = static_cast<float>(static_cast<const std::int8_t*>(v)[row * 256 + d]) *
                    drelix::fp16_to_float(v_scale[row * 4 + d / 64]);
    return round_fp16(x);
  }
  return drelix::fp16_to_float(static_cast<const std::uint16_t*>(v)[row * 256 + d]);
}

// Stores one new K/V row (BF16 in) into an int8 cache row: keys rotated,
// both coded per 64-element group. One thread.
__device__ __forceinline__ void store_int8_row(const std::uint16_t* k_in, const std::uint16_t* v_in,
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

}  // namespace ops::kernel::causal_cache
