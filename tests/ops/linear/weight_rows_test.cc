// Row decoders against weights encoded in the test from the format
// definitions, with the codes at the edges of every format.
#include "ops/linear/reference/weight_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ops/linear/weight_fixture.h"

namespace {

using drelix::QType;
using linear_test::encode_weight;
using linear_test::HostWeight;

struct IntegerCase {
  QType qtype;
  std::int64_t k;
  // Row 1 rather than row 0, so that a wrong row stride in a decoder moves these codes and is
  // noticed. The list must not be longer than K.
  std::vector<int> edge_codes;  // placed at the start of row 1

  // GoogleTest finds this friend through argument-dependent lookup and uses it to describe the
  // parameter in test output.
  friend void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << linear_test::format_name(c.qtype) << " k=" << c.k << " edge codes "
        << ::testing::PrintToString(c.edge_codes);
  }
};

class IntegerDecode : public ::testing::TestWithParam<IntegerCase> {};

// Encodes three rows, then checks codes, scales and their product separately, so a failure shows
// which decoding step is wrong. Exact float equality is intended: the expected product is the same
// single multiplication.
TEST_P(IntegerDecode, CodesAndScalesMatchTheFormat) {
  const IntegerCase& c = GetParam();
  const std::int64_t n = 3;
  const int bits = linear_test::bits_of(c.qtype);
  std::mt19937 rng(7);
  std::vector<int> codes(static_cast<std::size_t>(n * c.k));
  for (int& v : codes) v = static_cast<int>(rng() % (1u << bits)) - (1 << (bits - 1));
  for (std::size_t i = 0; i < c.edge_codes.size(); ++i)
    codes[static_cast<std::size_t>(c.k) + i] = c.edge_codes[i];
  // Restated here rather than read from the encoding, so the group size reported by the decoder is
  // checked against a separate value.
  const std::int64_t group = c.qtype == QType::Q8_G32_FP16 ? 32 : 64;
  const std::int64_t groups = (c.k + group - 1) / group;
  std::vector<std::uint16_t> scales;
  // Scales climb in steps of 1/32 from 0.125. They are exactly representable in FP16 and differ
  // for each group, so a scale taken from the wrong row or group cannot match.
  for (std::int64_t i = 0; i < n * groups; ++i)
    scales.push_back(drelix::float_to_fp16(0.125f + 0.03125f * static_cast<float>(i)));
  auto hw = encode_weight(c.qtype, n, c.k, codes, scales);

  EXPECT_EQ(ops::reference::weight_scale_group(hw->weight), group);
  // An assertion rather than an expectation, because the buffers below are sized by this count.
  // For K 129 it is 5, although the padded row of 256 would hold 8 groups.
  ASSERT_EQ(ops::reference::weight_row_scale_count(hw->weight), groups);
  std::vector<float> got(static_cast<std::size_t>(c.k)), got_scales(static_cast<std::size_t>(groups)),
      values(static_cast<std::size_t>(c.k));
  for (std::int64_t r = 0; r < n; ++r) {
    ops::reference::decode_weight_row_codes(hw->weight, r, got.data());
    ops::reference::decode_weight_row_scales(hw->weight, r, got_scales.data());
    ops::reference::dequantize_weight_row(hw->weight, r, values.data());
    // Stops at K, since decoders are given buffers of K values and padding is not part of the
    // result.
    for (std::int64_t e = 0; e < c.k; ++e) {
      const int want = codes[static_cast<std::size_t>(r * c.k + e)];
      ASSERT_EQ(got[static_cast<std::size_t>(e)], static_cast<float>(want))
          << "row " << r << " element " << e;
      ASSERT_EQ(values[static_cast<std::size_t>(e)],
                static_cast<float>(want) * hw->scales[static_cast<std::size_t>(r * groups + e / group)]);
    }
    for (std::int64_t g = 0; g < groups; ++g) {
      ASSERT_EQ(got_scales[static_cast<std::size_t>(g)],
                drelix::fp16_to_float(scales[static_cast<std::size_t>(r * groups + g)]));
    }
  }
  // Rows 1 and 2 at once: one row's scales after the other's.
  std::vector<float> rows_scales(static_cast<std::size_t>(2 * groups));
  // The output is packed at `groups` scales per row, without the storage padding, so entry i must
  // equal input scale groups + i.
  ops::reference::decode_weight_rows_scales(hw->weight, 1, 2, rows_scales.data());
  for (std::int64_t i = 0; i < 2 * groups; ++i) {
    ASSERT_EQ(rows_scales[static_cast<std::size_t>(i)],
              drelix::fp16_to_float(scales[static_cast<std::size_t>(groups + i)]))
        << "scale " << i;
  }
}

// The K values leave partial last groups where they can break indexing: 100 is 64 + 36, 200 is 3 x
// 64 + 8, and 129 leaves a single element in its fifth group of 32. K 128 covers the case with no
// remainder.
INSTANTIATE_TEST_SUITE_P(
    Formats, IntegerDecode,
    ::testing::Values(IntegerCase{QType::Q4_G64_FP16, 100, {-8, 7, -1, 0}},
                      // Nibble 15 with and without the high bit, and the extremes.
                      IntegerCase{QType::Q5_G64_FP16, 200, {-1, 15, -16, 0, 1, -15, 14, -2, 15}},
                      IntegerCase{QType::Q6_G64_FP16, 128, {-32, 31, -1, 15, -17, 16, 0, -16}},
                      // K 129: padded to 256 per row.
                      IntegerCase{QType::Q8_G32_FP16, 129, {-128, 127, -1, 0, 1}}));

// The edge codes sit in row 1 and the two row scales differ in size and sign, so reading row 0 by
// mistake fails both checks.
TEST(Fp8Decode, CodesAndRowScales) {
  const std::int64_t n = 2, k = 10;
  std::vector<int> codes(static_cast<std::size_t>(n * k), 0x38);
  // In order: largest finite value and its negative, negative zero, smallest subnormal and its
  // negative, smallest normal, and zero.
  const std::vector<int> edges{0x7e, 0xfe, 0x80, 0x01, 0x81, 0x08, 0x00};
  for (std::size_t i = 0; i < edges.size(); ++i) codes[static_cast<std::size_t>(k) + i] = edges[i];
  const std::vector<std::uint16_t> scales{drelix::float_to_bf16(0.5f), drelix::float_to_bf16(-3.0f)};
  auto hw = encode_weight(QType::FP8, n, k, codes, scales);
  std::vector<float> got(static_cast<std::size_t>(k));
  float scale = 0;
  ops::reference::decode_weight_row_codes(hw->weight, 1, got.data());
  ops::reference::decode_weight_row_scales(hw->weight, 1, &scale);
  const std::vector<float> want{448.0f, -448.0f, -0.0f, 0.001953125f, -0.001953125f, 0.015625f, 0.0f};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i;
    // Needed for 0x80: -0.0 compares equal to 0.0, so equality alone would miss a lost sign.
    EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
  }
  EXPECT_EQ(scale, -3.0f);
}

TEST(Nvfp4Decode, ScaleTilesAcrossRowBlocksAndDivisor) {
  const std::int64_t n = 256, k = 128;
  std::vector<int> codes(static_cast<std::size_t>(n * k));
  // A row advances 7 x 128, a multiple of 16, so the first term alone would repeat the same row.
  // Adding the row number i / 128 makes neighbouring rows differ.
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int>((i * 7 + i / 128) % 16);
  // Every (row, group) gets its own scale byte, so a misplaced tile offset shows.
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(n * k / 16));
  // Bytes run from 0x08 to 0x77 and repeat after 112 entries, which is 14 rows of 8 groups. Rows
  // 32 or 128 apart still differ (256 and 1024 entries leave remainders 32 and 16), so mixing up
  // sub-blocks or tile rows changes the result.
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<std::uint16_t>(0x08 + i % 0x70);
  auto hw = encode_weight(QType::NVFP4, n, k, codes, scales, 2.5f);
  EXPECT_EQ(ops::reference::weight_scale_group(hw->weight), 16);
  std::vector<float> got(static_cast<std::size_t>(k)), got_scales(static_cast<std::size_t>(k / 16)),
      values(static_cast<std::size_t>(k));
  // First and last rows around the 32-row sub-blocks and the 128-row tile blocks, where the offset
  // formula changes terms.
  for (std::int64_t r : {0, 31, 32, 127, 128, 255}) {
    ops::reference::decode_weight_row_codes(hw->weight, r, got.data());
    ops::reference::decode_weight_row_scales(hw->weight, r, got_scales.data());
    ops::reference::dequantize_weight_row(hw->weight, r, values.data());
    for (std::int64_t e = 0; e < k; ++e) {
      const auto i = static_cast<std::size_t>(r * k + e);
      const float code = drelix::e2m1_to_float(static_cast<std::uint8_t>(codes[i]));
      const float scale = drelix::e4m3_to_float(
          static_cast<std::uint8_t>(scales[static_cast<std::size_t>(r * (k / 16) + e / 16)]));
      ASSERT_EQ(got[static_cast<std::size_t>(e)], code) << r << "," << e;
      ASSERT_EQ(got_scales[static_cast<std::size_t>(e / 16)], scale) << r << "," << e;
      // The order of operations is part of the check: the product of two such short mantissas is
      // exact in FP32, so the division is the one rounding step.
      ASSERT_EQ(values[static_cast<std::size_t>(e)], code * scale / 2.5f);
    }
  }
  // Tile offsets of the edge rows (K = 128: two tiles per row block).
  EXPECT_EQ(ops::reference::nvfp4_weight_scale_offset(31, 0, k), 31u * 16);
  // Row 32 starts the second sub-block, 4 bytes into the line, and column 16 is group 1, giving 5.
  EXPECT_EQ(ops::reference::nvfp4_weight_scale_offset(32, 16, k), 4u + 1);
  EXPECT_EQ(ops::reference::nvfp4_weight_scale_offset(127, 64, k), 512u + 31 * 16 + 12);
  // Row 128 starts the second tile row, so the tile is 2 + 1 = 3 and the base 1536; column 112 is
  // group 7, the fourth in its tile, adding 3.
  EXPECT_EQ(ops::reference::nvfp4_weight_scale_offset(128, 112, k), 2u * 512 + 512 + 3);
}

// Decodes row 1, which holds the smallest positive subnormal and the largest finite value, so both
// the two-byte row offset and the extremes are covered. A group of 0 is how a format without
// scales reports itself.
TEST(Bf16Decode, ValuesAndNoScales) {
  std::vector<int> codes{0x3f80, 0xc000, 0x0001, 0x7f7f};
  auto hw = encode_weight(QType::BF16, 2, 2, codes, {});
  EXPECT_EQ(ops::reference::weight_scale_group(hw->weight), 0);
  EXPECT_EQ(ops::reference::weight_row_scale_count(hw->weight), 0);
  std::vector<float> got(2);
  ops::reference::dequantize_weight_row(hw->weight, 1, got.data());
  EXPECT_EQ(got[0], drelix::bf16_to_float(0x0001));
  EXPECT_EQ(got[1], drelix::bf16_to_float(0x7f7f));
}

}  // namespace

namespace {

// Views a run of parent rows without copying the encoded bytes and compares them with the same
// rows decoded through the whole weight. Both must apply the parent's strides and scale offsets,
// with the view adding its first row.
TEST(RowViewDecode, ARowRangeOfAParentDecodesAsThoseRowsOfTheWhole) {
  struct Case {
    QType q;
    std::int64_t n, k, first, rows;
  };
  std::mt19937 rng(13);
  // The NVFP4 view starts at row 128, a tile block boundary, and spans two blocks. Q5, Q6 and Q8
  // use K values that need padding, where logical element offsets and stored positions drift
  // apart.
  for (const Case& c : {Case{QType::Q5_G64_FP16, 5, 200, 2, 3}, Case{QType::Q6_G64_FP16, 4, 130, 1, 2},
                        Case{QType::Q8_G32_FP16, 4, 129, 3, 1}, Case{QType::FP8, 3, 48, 0, 3},
                        Case{QType::NVFP4, 384, 128, 128, 256}, Case{QType::BF16, 6, 40, 4, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.q));
    auto hw = linear_test::random_weight(c.q, c.n, c.k, rng);
    drelix::WeightView view;
    view.shape = {static_cast<std::uint64_t>(c.rows), static_cast<std::uint64_t>(c.k)};
    // A region is given as begin and end element of the parent, in logical elements without
    // padding: first row 2 of 3 rows at K 200 gives 400 to 1000.
    view.regions.push_back({hw->object.get(), static_cast<std::uint64_t>(c.first * c.k),
                            static_cast<std::uint64_t>((c.first + c.rows) * c.k)});
    // The view refers to the object owned by hw, so hw must outlive this operand.
    const drelix::Weight part = drelix::make_native_weight(view, hw->weight.activation_divisor);
    std::vector<float> whole(static_cast<std::size_t>(c.k)), got(whole.size());
    for (std::int64_t r = 0; r < c.rows; ++r) {
      ops::reference::dequantize_weight_row(hw->weight, c.first + r, whole.data());
      ops::reference::dequantize_weight_row(part, r, got.data());
      ASSERT_EQ(got, whole) << "row " << r;
    }
  }
}

}  // namespace
