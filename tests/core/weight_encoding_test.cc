/*
 * Checks the byte layout that WeightEncoding derives from a format, a layout and a shape, and the
 * errors it raises when the three do not fit together. Both table-driven tests build their objects
 * through encode: one compares all sizes and offsets with numbers worked out by hand, the other
 * compares exception type and message. The last test calls the element count and element size
 * helpers directly.
 */
#include "core/weight_encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix {
namespace {

WeightEncoding encode(QType q, WeightLayout l, std::vector<std::uint64_t> shape) {
  return WeightEncoding(q, l, shape);
}

// expected is compared by position, so its order, given below, has to stay the same as that of the
// got vector in the test.
struct GeometryCase {
  const char* name;
  QType qtype;
  WeightLayout layout;
  std::vector<std::uint64_t> shape;
  // padded_k, group, low_row, high_row, scale_row, low, high_off, high, scale_off, scale, divisor_off, encoded
  std::vector<std::uint64_t> expected;
};

TEST(WeightEncoding, GeometryOfEveryFormat) {
  // Q4 [3,100]: 100 is padded to 128, a row takes 128 / 2 = 64 bytes and two groups of 64 need 2 x
  // 2 = 4 scale bytes. Three rows make 192 bytes, the scales start at the next multiple of 256,
  // and 256 + 12 = 268. The end is not padded. Q5 and Q6 keep their extra bits in a separate high
  // part, 128 / 8 = 16 and 256 / 4 = 64 bytes per row. NVFP4 puts 4 more bytes after its scales:
  // 4096 + 512 = 4608, then 4612.
  const std::vector<GeometryCase> cases = {
      {"Q4 [3,100]", QType::Q4_G64_FP16, WeightLayout::RowSplit, {3, 100},
       {128, 64, 64, 0, 4, 192, 256, 0, 256, 12, 0, 268}},
      {"Q5 [2,128]", QType::Q5_G64_FP16, WeightLayout::RowSplit, {2, 128},
       {128, 64, 64, 16, 4, 128, 256, 32, 512, 8, 0, 520}},
      {"Q6 [2,256]", QType::Q6_G64_FP16, WeightLayout::RowSplit, {2, 256},
       {256, 64, 128, 64, 8, 256, 256, 128, 512, 16, 0, 528}},
      {"Q8 [1,129]", QType::Q8_G32_FP16, WeightLayout::RowSplit, {1, 129},
       {256, 32, 256, 0, 16, 256, 256, 0, 256, 16, 0, 272}},
      {"NVFP4 [128,64]", QType::NVFP4, WeightLayout::BlockScale, {128, 64},
       {64, 16, 32, 0, 4, 4096, 0, 0, 4096, 512, 4608, 4612}},
      {"FP8 [3,10]", QType::FP8, WeightLayout::RowScale, {3, 10},
       {10, 10, 10, 0, 2, 30, 0, 0, 256, 6, 0, 262}},
      {"BF16 [4,6]", QType::BF16, WeightLayout::Direct, {4, 6},
       {6, 0, 12, 0, 0, 48, 0, 0, 0, 0, 0, 48}},
      {"FP32 [2,3,4]", QType::FP32, WeightLayout::Direct, {2, 3, 4},
       {0, 0, 0, 0, 0, 96, 0, 0, 0, 0, 0, 96}},
      {"INT32 []", QType::INT32, WeightLayout::Direct, {},
       {0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WeightEncoding e = encode(c.qtype, c.layout, c.shape);
    // Same order as GeometryCase::expected; a field added to one must be added to the other at the
    // same place.
    const std::vector<std::uint64_t> got = {
        e.padded_k,    e.group,      e.low_row_bytes, e.high_row_bytes,
        e.scale_row_bytes, e.low_bytes, e.high_offset, e.high_bytes,
        e.scale_offset, e.scale_bytes, e.divisor_offset, e.encoded_bytes};
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(e.alignment, 256u);
    EXPECT_EQ(e.shape, c.shape);
  }
}

TEST(WeightEncoding, RefusalsWithTheirMessages) {
  // 2^63 - 1. Times 3 it overflows as an element count, while big + 1 = 2^63 elements still fit
  // and overflow only when multiplied by the 2 bytes of BF16.
  constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;
  struct Refusal {
    QType qtype;
    WeightLayout layout;
    std::vector<std::uint64_t> shape;
    std::string message;
    // Selects the expected exception type: overflow_error when true, invalid_argument when false.
    bool overflow;
  };
  // Some cases fix the order of the checks. The unknown layout 9 gets its own message with a
  // matrix, but with shape {6} the rank is reported first. Seventeen extents of 1 hold a single
  // element and still break the rank limit. The last FP8 case has a product that fits in u64, so
  // it fails only in an addition.
  const std::vector<Refusal> cases = {
      {QType::NVFP4, WeightLayout::BlockScale, {128, 32}, "NVFP4 BlockScale requires N%128=0 and K%64=0", false},
      {QType::NVFP4, WeightLayout::BlockScale, {64, 64}, "NVFP4 BlockScale requires N%128=0 and K%64=0", false},
      {QType::FP8, WeightLayout::BlockScale, {128, 64}, "NVFP4 BlockScale requires N%128=0 and K%64=0", false},
      {QType::Q4_G64_FP16, WeightLayout::RowSplit, {2, 3, 4}, "quantized weight must be a matrix", false},
      {QType::BF16, WeightLayout::RowSplit, {2, 3}, "RowSplit requires a grouped integer format", false},
      {QType::Q8_G32_FP16, WeightLayout::RowScale, {2, 3}, "RowScale requires row-scaled FP8", false},
      {QType::Q4_G64_FP16, WeightLayout::Direct, {2, 3}, "direct weight requires BF16, FP32 or INT32", false},
      {QType::BF16, static_cast<WeightLayout>(9), {2, 3}, "unknown quantized weight layout", false},
      {QType::BF16, static_cast<WeightLayout>(9), {6}, "quantized weight must be a matrix", false},
      {QType::BF16, WeightLayout::Direct, {2, 0}, "weight dimensions must be positive", false},
      {QType::BF16, WeightLayout::Direct, std::vector<std::uint64_t>(17, 1), "weight rank exceeds 16", false},
      {QType::BF16, WeightLayout::Direct, {big, 3}, "weight geometry multiplication overflows u64", true},
      {QType::BF16, WeightLayout::Direct, {big + 1, 1}, "weight geometry multiplication overflows u64", true},
      {QType::FP8, WeightLayout::RowScale, {1, std::numeric_limits<std::uint64_t>::max() - 3},
       "weight geometry addition overflows u64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Written out because both type and message matter. Neither exception type derives from the
    // other, so the order of the handlers makes no difference, and any other type escapes and
    // fails the test.
    try {
      encode(c.qtype, c.layout, c.shape);
      ADD_FAILURE() << "accepted";
    } catch (const std::overflow_error& e) {
      EXPECT_TRUE(c.overflow);
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.overflow);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(WeightEncoding, HelperFunctions) {
  // An empty shape is a scalar with one element, which is why INT32 [] above takes 4 bytes.
  EXPECT_EQ(weight_element_count(std::vector<std::uint64_t>{}), 1u);
  EXPECT_EQ(weight_element_count(std::vector<std::uint64_t>{2, 3, 4}), 24u);
  EXPECT_EQ(direct_weight_element_size(QType::BF16), 2u);
  EXPECT_EQ(direct_weight_element_size(QType::INT32), 4u);
  // NVFP4 packs two elements into a byte (64 take 32 above), so it has no whole element size to
  // return.
  EXPECT_THROW(direct_weight_element_size(QType::NVFP4), std::invalid_argument);
}

}  // namespace
}  // namespace drelix
