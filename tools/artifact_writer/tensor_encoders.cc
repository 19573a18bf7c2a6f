#include "artifact_writer/tensor_encoders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/numeric_codecs.h"
#include "core/nvfp4_weight_scales.h"

namespace drelix::tools {

namespace {

void put16(std::vector<std::byte>& out, std::uint64_t at, std::uint16_t value) {
  out[at] = static_cast<std::byte>(value & 0xff);
  out[at + 1] = static_cast<std::byte>(value >> 8);
}

void put32(std::vector<std::byte>& out, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<std::byte> encode_direct(const WeightEncoding& e, const RowSource& source) {
  std::vector<std::byte> out(e.encoded_bytes);
  std::vector<float> values(e.elements);
  source(0, values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (e.qtype == QType::BF16) {
      put16(out, 2 * i, float_to_bf16(values[i]));
    } else if (e.qtype == QType::FP32) {
      put32(out, 4 * i, float_bits(values[i]));
    } else {
      put32(out, 4 * i, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(values[i]))));
    }
  }
  return out;
}

// std::lround(y) (half away from zero) clamped to [-qmax - 1, qmax]. The
// quotients of a group's scale are small: their integer part converts
// exactly and their fraction is exact, so the rounding needs no library call.
// Others (never from a finite group) take std::lround itself.
int row_split_code(float y, int qmax) {
  long q;
  if (std::fabs(y) < 0x1p22f) {
    const long whole = static_cast<long>(y);  // towards zero
    const float fraction = y - static_cast<float>(whole);
    q = whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
  } else {
    q = std::lround(y);
  }
  return static_cast<int>(std::clamp<long>(q, -qmax - 1, qmax));
}

std::vector<std::byte> encode_row_split(const WeightEncoding& e, const RowSource& source) {
  const std::uint64_t n_rows = e.shape[0], k = e.shape[1];
  int qmax = 7;
  if (e.qtype == QType::Q5_G64_FP16) qmax = 15;
  if (e.qtype == QType::Q6_G64_FP16) qmax = 31;
  if (e.qtype == QType::Q8_G32_FP16) qmax = 127;
  const std::uint64_t groups = e.padded_k / e.group;
  std::vector<std::byte> out(e.encoded_bytes);
  std::vector<int> codes(e.padded_k);
  std::vector<float> row_values(k);
  for (std::uint64_t n = 0; n < n_rows; ++n) {
    source(n, row_values);
    const float* row = row_values.data();
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::uint64_t begin = g * e.group, end = std::min(begin + e.group, k);
      float amax = 0;
      for (std::uint64_t c = begin; c < end; ++c) amax = std::max(amax, std::fabs(row[c]));
      const std::uint16_t scale_bits = float_to_fp16(amax / static_cast<float>(qmax));
      const float scale = fp16_to_float(scale_bits);
      put16(out, e.scale_offset + n * e.scale_row_bytes + 2 * g, scale_bits);
      for (std::uint64_t c = begin; c < begin + e.group; ++c) {
        const float x = c < k ? row[c] : 0.0f;
        codes[c] = scale > 0 ? row_split_code(x / scale, qmax) : 0;
      }
    }
    std::byte* low = out.data() + n * e.low_row_bytes;
    std::byte* high = out.data() + e.high_offset + n * e.high_row_bytes;
    const std::uint64_t padded_k = e.padded_k;
    if (e.qtype == QType::Q8_G32_FP16) {
      for (std::uint64_t c = 0; c < padded_k; ++c) low[c] = static_cast<std::byte>(codes[c] & 0xff);
      continue;
    }
    for (std::uint64_t c = 0; c < padded_k; c += 2) {
      low[c / 2] = static_cast<std::byte>((codes[c] & 0xf) | ((codes[c + 1] & 0xf) << 4));
    }
    if (e.qtype == QType::Q5_G64_FP16) {
      for (std::uint64_t c = 0; c < padded_k; c += 8) {
        unsigned bits = 0;
        for (int i = 0; i < 8; ++i) bits |= ((static_cast<unsigned>(codes[c + i]) >> 4) & 1u) << i;
        high[c / 8] = static_cast<std::byte>(bits);
      }
    } else if (e.qtype == QType::Q6_G64_FP16) {
      for (std::uint64_t c = 0; c < padded_k; c += 4) {
        unsigned bits = 0;
        for (int i = 0; i < 4; ++i) bits |= ((static_cast<unsigned>(codes[c + i]) >> 4) & 3u) << (2 * i);
        high[c / 4] = static_cast<std::byte>(bits);
      }
    }
  }
  return out;
}

std::vector<std::byte> encode_row_scale(const WeightEncoding& e, const RowSource& source) {
  const std::uint64_t n_rows = e.shape[0], k = e.shape[1];
  std::vector<std::byte> out(e.encoded_bytes);
  std::vector<float> row_values(k);
  for (std::uint64_t n = 0; n < n_rows; ++n) {
    source(n, row_values);
    const float* row = row_values.data();
    float amax = 0;
    for (std::uint64_t c = 0; c < k; ++c) amax = std::max(amax, std::fabs(row[c]));
    const std::uint16_t scale_bits = float_to_bf16(amax / 448.0f);
    const float scale = bf16_to_float(scale_bits);
    put16(out, e.scale_offset + 2 * n, scale_bits);
    for (std::uint64_t c = 0; c < k; ++c) {
      out[n * k + c] = static_cast<std::byte>(scale > 0 ? float_to_e4m3(row[c] / scale) : 0);
    }
  }
  return out;
}

std::vector<std::byte> encode_block_scale(const WeightEncoding& e, const RowSource& source) {
  const std::uint64_t n_rows = e.shape[0], k = e.shape[1];
  std::vector<float> row_values(k);
  float amax = 0;
  for (std::uint64_t n = 0; n < n_rows; ++n) {  // first pass: the divisor needs the whole tensor
    source(n, row_values);
    for (float v : row_values) amax = std::max(amax, std::fabs(v));
  }
  // The divisor maps the largest block scale onto E4M3's largest value.
  const float divisor = amax > 0 ? 448.0f * 6.0f / amax : 1.0f;
  std::vector<std::byte> out(e.encoded_bytes);
  for (std::uint64_t n = 0; n < n_rows; ++n) {
    source(n, row_values);
    const float* row = row_values.data();
    for (std::uint64_t b = 0; b < k; b += 16) {
      float block_max = 0;
      for (std::uint64_t c = b; c < b + 16; ++c) block_max = std::max(block_max, std::fabs(row[c]));
      const std::uint8_t scale_code = float_to_e4m3(block_max / 6.0f * divisor);
      const float scale = e4m3_to_float(scale_code);
      const std::uint64_t at = e.scale_offset + nvfp4_weight_scale_offset(static_cast<std::int64_t>(n),
                                                                          static_cast<std::int64_t>(b),
                                                                          static_cast<std::int64_t>(k));
      out[at] = static_cast<std::byte>(scale_code);
      for (std::uint64_t c = b; c < b + 16; ++c) {
        const std::uint8_t code = scale > 0 ? float_to_e2m1(row[c] * divisor / scale) : 0;
        out[n * (k / 2) + c / 2] |= static_cast<std::byte>((code & 0xf) << (4 * (c % 2)));
      }
    }
  }
  put32(out, e.divisor_offset, float_bits(divisor));
  return out;
}

}  // namespace

std::vector<std::byte> encode_tensor_rows(QType qtype, WeightLayout layout,
                                          std::span<const std::uint64_t> shape, const RowSource& source) {
  const WeightEncoding e(qtype, layout, shape);
  switch (layout) {
    case WeightLayout::Direct:
      return encode_direct(e, source);
    case WeightLayout::RowSplit:
      return encode_row_split(e, source);
    case WeightLayout::RowScale:
      return encode_row_scale(e, source);
    case WeightLayout::BlockScale:
      return encode_block_scale(e, source);
  }
  throw std::invalid_argument("unknown weight layout");
}

std::vector<std::byte> encode_tensor(QType qtype, WeightLayout layout, std::span<const std::uint64_t> shape,
                                     std::span<const float> values) {
  const WeightEncoding e(qtype, layout, shape);
  if (values.size() != e.elements) throw std::invalid_argument("value count differs from the tensor shape");
  return encode_tensor_rows(qtype, layout, shape, [&](std::uint64_t row, std::span<float> out) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(row * out.size()), out.size(), out.begin());
  });
}

WeightLayout stored_layout(QType qtype) {
  switch (qtype) {
    case QType::Q4_G64_FP16:
    case QType::Q5_G64_FP16:
    case QType::Q6_G64_FP16:
    case QType::Q8_G32_FP16:
      return WeightLayout::RowSplit;
    case QType::FP8:
      return WeightLayout::RowScale;
    case QType::NVFP4:
      return WeightLayout::BlockScale;
    default:
      return WeightLayout::Direct;
  }
}

std::vector<std::byte> encode_int32(std::span<const std::int32_t> values) {
  std::vector<std::byte> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) put32(out, 4 * i, static_cast<std::uint32_t>(values[i]));
  return out;
}

}  // namespace drelix::tools
