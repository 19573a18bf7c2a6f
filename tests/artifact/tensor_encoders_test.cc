// Checks the writer's encoders against a decoder written from the byte-layout
// rules of each format: every value must come back within half a quantisation
// step of its group, and padding must decode to zero.
#include "artifact_writer/tensor_encoders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"

namespace drelix::tools {
namespace {

// Reads two bytes, low byte first, whatever the host's byte order. The caller must keep at + 1
// inside the buffer.
std::uint16_t get16(const std::vector<std::byte>& b, std::uint64_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) |
                                    (std::to_integer<unsigned>(b[at + 1]) << 8));
}

unsigned byte_at(const std::vector<std::byte>& b, std::uint64_t at) {
  return std::to_integer<unsigned>(b[at]);
}

// Reads the low bits of code as two's complement. With 6 bits, 0x3f is 63 and becomes 63 - 64 =
// -1, 0x20 becomes -32, and 0x1f stays 31.
int sign_extend(unsigned code, int bits) {
  const int value = static_cast<int>(code & ((1u << bits) - 1));
  return value >= (1 << (bits - 1)) ? value - (1 << bits) : value;
}

// Decoded value of element (n, c) and the size of its quantisation step.
struct Decoded {
  float value;
  float step;
};

// Recomputes addresses from the encoding's offsets and strides instead of calling the encoder, so
// a layout mistake there shows up as a wrong value. For RowSplit, c may go beyond the logical
// width, up to padded_k, to read padding.
Decoded decode(const WeightEncoding& e, const std::vector<std::byte>& b, std::uint64_t n, std::uint64_t c) {
  const std::uint64_t k = e.shape[1];
  switch (e.layout) {
    case WeightLayout::RowSplit: {
      // Each group of columns in a row has its own two-byte scale; with groups of 64, column 100
      // uses the second one.
      const float scale = fp16_to_float(get16(b, e.scale_offset + n * e.scale_row_bytes + 2 * (c / e.group)));
      int code = 0;
      if (e.qtype == QType::Q8_G32_FP16) {
        code = sign_extend(byte_at(b, n * e.low_row_bytes + c), 8);
      } else {
        // Two columns share a byte, the even one in the low half: column 5 is the high half of
        // byte 2.
        unsigned bits = (byte_at(b, n * e.low_row_bytes + c / 2) >> (4 * (c % 2))) & 0xf;
        int width = 4;
        if (e.qtype == QType::Q5_G64_FP16) {
          // The fifth bits lie in a separate area, eight columns to a byte. Column 10 is bit 2 of
          // byte 1 there and becomes bit 4 of the code.
          bits |= ((byte_at(b, e.high_offset + n * e.high_row_bytes + c / 8) >> (c % 8)) & 1) << 4;
          width = 5;
        } else if (e.qtype == QType::Q6_G64_FP16) {
          // Same idea with two bits per column and four columns to a byte: column 9 is bits 2 and
          // 3 of byte 2, and they become bits 4 and 5.
          bits |= ((byte_at(b, e.high_offset + n * e.high_row_bytes + c / 4) >> (2 * (c % 4))) & 3) << 4;
          width = 6;
        }
        // Must follow the merge, because for the wider codes the sign sits in the high bits.
        code = sign_extend(bits, width);
      }
      return {scale * static_cast<float>(code), scale};
    }
    case WeightLayout::RowScale: {
      const float scale = bf16_to_float(get16(b, e.scale_offset + 2 * n));
      const float v = e4m3_to_float(static_cast<std::uint8_t>(byte_at(b, n * k + c))) * scale;
      // The step of a floating-point code grows with its value, at most an eighth of it. Near zero
      // the spacing is constant at 1/512 of the scale, which the max supplies.
      return {v, std::max(std::fabs(v) / 8.0f, scale / 512.0f)};  // 3 mantissa bits
    }
    case WeightLayout::BlockScale: {
      float divisor = 0;
      const std::uint32_t bits =
          get16(b, e.divisor_offset) | (std::uint32_t{get16(b, e.divisor_offset + 2)} << 16);
      // Copies the bit pattern into the float; a cast would convert the integer's value instead.
      std::memcpy(&divisor, &bits, 4);
      // Scales are grouped in 512 bytes per block of 128 rows by 64 columns, one for 16 columns of
      // a row. With k = 128, row 170 and column 90 fall in block 1 * 2 + 1 = 3, so the offset is
      // 1536 + 10 * 16 + 1 * 4 + 1 = 1701.
      const std::uint64_t at = e.scale_offset + ((n / 128) * (k / 64) + c / 64) * 512 + (n % 32) * 16 +
                               ((n % 128) / 32) * 4 + (c / 16) % 4;
      const float scale = e4m3_to_float(static_cast<std::uint8_t>(byte_at(b, at))) / divisor;
      const unsigned code = (byte_at(b, n * (k / 2) + c / 2) >> (4 * (c % 2))) & 0xf;
      return {e2m1_to_float(static_cast<std::uint8_t>(code)) * scale, 2.0f * scale};  // widest E2M1 gap is 2
    }
    case WeightLayout::Direct:
      break;
  }
  return {0, 0};
}

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> out(n);
  for (auto& v : out) v = normal(rng);
  return out;
}

// The RowSplit widths 100, 200, 129 and 300 are not multiples of their group sizes, so the last
// group is partly filled.
TEST(TensorEncoders, QuantisedFormatsDecodeWithinHalfAStep) {
  struct Format {
    QType qtype;
    WeightLayout layout;
    std::uint64_t n, k;
  };
  for (const Format& f : {Format{QType::Q4_G64_FP16, WeightLayout::RowSplit, 3, 100},
                          Format{QType::Q5_G64_FP16, WeightLayout::RowSplit, 2, 200},
                          Format{QType::Q6_G64_FP16, WeightLayout::RowSplit, 5, 129},
                          Format{QType::Q8_G32_FP16, WeightLayout::RowSplit, 4, 300},
                          Format{QType::FP8, WeightLayout::RowScale, 3, 10},
                          Format{QType::NVFP4, WeightLayout::BlockScale, 256, 128}}) {
    const std::vector<std::uint64_t> shape{f.n, f.k};
    // The format's number is the seed: formats get different data, but a failure repeats on the
    // next run.
    const auto values = random_values(f.n * f.k, static_cast<unsigned>(f.qtype));
    const auto bytes = encode_tensor(f.qtype, f.layout, shape, values);
    const WeightEncoding e(f.qtype, f.layout, shape);
    ASSERT_EQ(bytes.size(), e.encoded_bytes);
    for (std::uint64_t n = 0; n < f.n; ++n) {
      for (std::uint64_t c = 0; c < f.k; ++c) {
        const Decoded d = decode(e, bytes, n, c);
        // The factor 1.001 and the 1e-7 leave room for float rounding in the scale and the
        // product.
        ASSERT_LE(std::fabs(d.value - values[n * f.k + c]), 0.5f * d.step * 1.001f + 1e-7f)
            << static_cast<int>(f.qtype) << " row " << n << " col " << c;
      }
      for (std::uint64_t c = f.k; c < e.padded_k; ++c) {
        ASSERT_EQ(decode(e, bytes, n, c).value, 0.0f) << "padding of format " << static_cast<int>(f.qtype);
      }
    }
  }
}

TEST(TensorEncoders, ExtremeCodesUseTheHighBits) {
  // Codes near -32 and +31 need both high bits of the six-bit code.
  std::vector<float> values(128, 0.0f);
  values[0] = -32.0f;
  values[1] = 31.0f;
  values[9] = -1.0f;
  const std::vector<std::uint64_t> shape{1, 128};
  const auto q6 = encode_tensor(QType::Q6_G64_FP16, WeightLayout::RowSplit, shape, values);
  const WeightEncoding e(QType::Q6_G64_FP16, WeightLayout::RowSplit, shape);
  // With a scale near 1, half a step is about 0.5, so 0.6 is a narrow margin. Losing one of the
  // high bits would move the value by 16 or 32.
  EXPECT_NEAR(decode(e, q6, 0, 0).value, -32.0f, 0.6f);
  EXPECT_NEAR(decode(e, q6, 0, 1).value, 31.0f, 0.6f);
  EXPECT_NEAR(decode(e, q6, 0, 9).value, -1.0f, 0.6f);
}

TEST(TensorEncoders, DirectFormatsAreLittleEndian) {
  const std::vector<float> values{1.0f, -2.5f};
  const std::vector<std::uint64_t> shape{2};
  const auto bf16 = encode_tensor(QType::BF16, WeightLayout::Direct, shape, values);
  EXPECT_EQ(get16(bf16, 0), 0x3f80);
  EXPECT_EQ(get16(bf16, 2), 0xc020);
  const auto fp32 = encode_tensor(QType::FP32, WeightLayout::Direct, shape, values);
  // 1.0f is 0x3f800000, so in little-endian order its upper half is at offset 2.
  EXPECT_EQ(get16(fp32, 2), 0x3f80);
  // -1 is 0xff in all four bytes; 258 is 0x0102, stored as 2 and then 1.
  const std::vector<std::int32_t> ints{-1, 258};
  const auto i32 = encode_int32(ints);
  EXPECT_EQ(byte_at(i32, 0), 0xffu);
  EXPECT_EQ(byte_at(i32, 4), 2u);
  EXPECT_EQ(byte_at(i32, 5), 1u);
  EXPECT_THROW(encode_tensor(QType::BF16, WeightLayout::Direct, shape, std::vector<float>(3)),
               std::invalid_argument);
  // The number of values matches the shape here, so it is the shape that is refused: 64 rows do
  // not fill a 128-row block.
  EXPECT_THROW(encode_tensor(QType::NVFP4, WeightLayout::BlockScale, std::vector<std::uint64_t>{64, 64},
                             std::vector<float>(64 * 64)),
               std::invalid_argument);
}

}  // namespace
}  // namespace drelix::tools
