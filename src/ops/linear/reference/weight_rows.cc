#include "ops/linear/reference/weight_rows.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define DRELIX_F16C_CLONE 1
#else
#define DRELIX_F16C_CLONE 0
#endif

#include "core/numeric_codecs.h"

namespace ops::reference {
namespace {

using drelix::QType;
using drelix::Weight;

const std::uint8_t* bytes(std::uint64_t address) { return reinterpret_cast<const std::uint8_t*>(address); }

std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::int64_t padded_k(const Weight& w) { return w.padded_shape[1]; }

// Sign-extends a two's-complement code of `bits` bits.
int sign_extend(unsigned code, int bits) {
  const unsigned sign = 1u << (bits - 1);
  return static_cast<int>(code ^ sign) - static_cast<int>(sign);
}

void decode_row_split(const Weight& w, std::int64_t row, float* codes) {
  const std::int64_t k = w.k;
  const std::int64_t pk = padded_k(w);
  if (w.qtype == QType::Q8_G32_FP16) {
    const auto* low = bytes(w.qdata) + row * pk;
    for (std::int64_t e = 0; e < k; ++e) codes[e] = static_cast<float>(static_cast<std::int8_t>(low[e]));
    return;
  }
  const auto* low = bytes(w.qdata) + row * (pk / 2);
  const int high_bits = w.qtype == QType::Q5_G64_FP16 ? 1 : w.qtype == QType::Q6_G64_FP16 ? 2 : 0;
  const auto* high = high_bits == 0 ? nullptr : bytes(w.high) + row * (pk * high_bits / 8);
  for (std::int64_t e = 0; e < k; ++e) {
    unsigned code = (low[e / 2] >> ((e % 2) * 4)) & 0xfu;
    if (high_bits == 1) code |= ((high[e / 8] >> (e % 8)) & 1u) << 4;
    if (high_bits == 2) code |= ((high[e / 4] >> (2 * (e % 4))) & 3u) << 4;
    codes[e] = static_cast<float>(sign_extend(code, 4 + high_bits));
  }
}

// count FP16 values from p (unaligned) widened to FP32, as fp16_to_float
// gives them.
void widen_fp16(const std::uint8_t* p, std::int64_t count, float* out) {
  for (std::int64_t g = 0; g < count; ++g) out[g] = drelix::fp16_to_float(load_u16(p + 2 * g));
}

#if DRELIX_F16C_CLONE
bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return yes;
}
// The same with the F16C conversion, which is exact for every finite value
// and infinity; eight values holding an infinity or NaN (exponent bits all
// set) take the scalar form, which keeps a NaN's payload unquieted.
__attribute__((target("avx,f16c"))) void widen_fp16_f16c(const std::uint8_t* p, std::int64_t count,
                                                         float* out) {
  std::int64_t g = 0;
  const __m128i exponent = _mm_set1_epi16(0x7c00);
  for (; g + 8 <= count; g += 8) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * g));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(bits, exponent), exponent)) != 0) {
      widen_fp16(p + 2 * g, 8, out + g);
    } else {
      _mm256_storeu_ps(out + g, _mm256_cvtph_ps(bits));
    }
  }
  widen_fp16(p + 2 * g, count - g, out + g);
}
#endif

}  // namespace

std::int64_t weight_scale_group(const Weight& w) {
  switch (w.qtype) {
    case QType::Q4_G64_FP16:
    case QType::Q5_G64_FP16:
    case QType::Q6_G64_FP16:
      return 64;
    case QType::Q8_G32_FP16:
      return 32;
    case QType::FP8:
      return w.k;
    case QType::NVFP4:
      return 16;
    case QType::BF16:
      return 0;
    default:
      throw std::invalid_argument("reference linear: unsupported weight format");
  }
}

std::int64_t weight_row_scale_count(const Weight& w) {
  // ceil(K / group) with the group as a constant: a division by a variable
  // costs more than the decoding of a short row.
  const std::int64_t k = w.k;
  switch (w.qtype) {
    case QType::Q4_G64_FP16:
    case QType::Q5_G64_FP16:
    case QType::Q6_G64_FP16:
      return (k + 63) / 64;
    case QType::Q8_G32_FP16:
      return (k + 31) / 32;
    case QType::FP8:
      return k == 0 ? 0 : 1;
    case QType::NVFP4:
      return (k + 15) / 16;
    default: {
      const std::int64_t group = weight_scale_group(w);  // refuses foreign formats
      return group == 0 ? 0 : (k + group - 1) / group;
    }
  }
}

void decode_weight_row_codes(const Weight& w, std::int64_t row, float* codes) {
  const std::int64_t k = w.k;
  switch (w.qtype) {
    case QType::FP8: {
      const auto* p = bytes(w.qdata) + row * k;
      for (std::int64_t e = 0; e < k; ++e) codes[e] = drelix::e4m3_to_float(p[e]);
      return;
    }
    case QType::NVFP4: {
      const auto* p = bytes(w.qdata) + row * (k / 2);
      for (std::int64_t e = 0; e < k; ++e) {
        codes[e] = drelix::e2m1_to_float(static_cast<std::uint8_t>((p[e / 2] >> ((e % 2) * 4)) & 0xfu));
      }
      return;
    }
    case QType::BF16: {
      const auto* p = bytes(w.qdata) + row * k * 2;
      for (std::int64_t e = 0; e < k; ++e) codes[e] = drelix::bf16_to_float(load_u16(p + 2 * e));
      return;
    }
    default:
      weight_scale_group(w);  // refuses foreign formats
      decode_row_split(w, row, codes);
  }
}

namespace {

// The FP16 group scales of a row-split weight's row.
std::int64_t row_split_scale_bytes(const Weight& w) {
  return 2 * (w.qtype == QType::Q8_G32_FP16 ? padded_k(w) / 32 : padded_k(w) / 64);
}

void widen_row_split_scales(const std::uint8_t* p, std::int64_t count, float* scales) {
#if DRELIX_F16C_CLONE
  if (has_f16c()) return widen_fp16_f16c(p, count, scales);
#endif
  widen_fp16(p, count, scales);
}

}  // namespace

void decode_weight_rows_scales(const Weight& w, std::int64_t row, std::int64_t count, float* scales) {
  const std::int64_t per_row = weight_row_scale_count(w);
  if (w.qtype == QType::BF16 || w.qtype == QType::FP8 || w.qtype == QType::NVFP4) {
    for (std::int64_t i = 0; i < count; ++i) decode_weight_row_scales(w, row + i, scales + i * per_row);
    return;
  }
  // One look-up of the layout for the rows, not one a row.
  const std::int64_t row_bytes = row_split_scale_bytes(w);
  const auto* p = bytes(w.scales) + row * row_bytes;
  for (std::int64_t i = 0; i < count; ++i)
    widen_row_split_scales(p + i * row_bytes, per_row, scales + i * per_row);
}

void decode_weight_row_scales(const Weight& w, std::int64_t row, float* scales) {
  const std::int64_t count = weight_row_scale_count(w);
  switch (w.qtype) {
    case QType::BF16:
      return;
    case QType::FP8:
      scales[0] = drelix::bf16_to_float(load_u16(bytes(w.scales) + 2 * row));
      return;
    case QType::NVFP4:
      for (std::int64_t g = 0; g < count; ++g) {
        scales[g] = drelix::e4m3_to_float(bytes(w.scales)[nvfp4_weight_scale_offset(row, 16 * g, w.k)]);
      }
      return;
    default:
      widen_row_split_scales(bytes(w.scales) + row * row_split_scale_bytes(w), count, scales);
  }
}

void dequantize_weight_row(const Weight& w, std::int64_t row, float* values) {
  decode_weight_row_codes(w, row, values);
  const std::int64_t group = weight_scale_group(w);
  if (group == 0) return;
  std::vector<float> scales(static_cast<std::size_t>(weight_row_scale_count(w)));
  decode_weight_row_scales(w, row, scales.data());
  for (std::int64_t e = 0; e < w.k; ++e) {
    values[e] = values[e] * scales[static_cast<std::size_t>(e / group)];
    if (w.qtype == QType::NVFP4) values[e] = values[e] / w.weight_divisor;
  }
}

}  // namespace ops::reference
