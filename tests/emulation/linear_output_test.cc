// Output descriptors, epilogues and the row-finishing rule of the linear
// kernels, called directly (their device functions are plain functions
// under emulation): segment selection, split rebasing, 64-bit offsets,
// ties-to-even rounding, residual add in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/common/epilogue.cuh"

namespace ops {
namespace {

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

TEST(LinearOutputs, SegmentedOutputSelectsSegmentsByRow) {
  LinearBf16SegmentedOutput<6144, 1024, 6144, 1024> out;
  for (int i = 0; i < 4; ++i) out.data[i] = 0x100000ull * (i + 1);
  struct Case {
    int row, token;
    std::uint64_t expected;
  } cases[] = {
      {6143, 2, 0x100000 + 2 * (2 * 6144 + 6143)},
      {6144, 0, 0x200000},
      {7168, 1, 0x300000 + 2 * 6144},
      {14335, 3, 0x400000 + 2 * (3 * 1024 + 1023)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address(out.segment_of(c.row).at(c.row, c.token)), c.expected) << c.row;
    EXPECT_EQ(address(linear_output_tile<32>(out, c.row / 32 * 32).at(c.row, c.token)), c.expected) << c.row;
  }
  EXPECT_EQ(address((out.segment<1, 6144>().at(6144, 0))), 0x200000u);
}

TEST(LinearOutputs, OffsetsAreSixtyFourBit) {
  // T = 8649 on the 248320-row head: t x N passes 2^31.
  const LinearBf16Output out{0x1000, 248320};
  EXPECT_EQ(address(out.at(248319, 8649)), 0x1000ull + 2ull * (8649ull * 248320ull + 248319ull));
  const LinearBf16StridedOutput strided{0x1000, 248320, 16};
  EXPECT_EQ(address(strided.at(5, 8649)), 0x1000ull + 2ull * (8649ull * 248320ull + 21ull));
}

TEST(LinearOutputs, SplitOutputRebasesTheSecondPart) {
  std::vector<std::uint16_t> first(6144 * 2), second(4096 * 2);
  const LinearBf16SplitOutput2<6144> out{{address(first.data()), 6144, 0}, {address(second.data()), 4096, 0}};
  out.store(6144, 1, 2.0f);
  out.store(6143, 0, 3.0f);
  EXPECT_EQ(second[4096], drelix::float_to_bf16(2.0f));
  EXPECT_EQ(first[6143], drelix::float_to_bf16(3.0f));
}

TEST(LinearOutputs, FinishRoundsOnceTiesToEvenAndSkipsInvalidTokens) {
  std::vector<std::uint16_t> data(4 * 4, 0x7fc0);
  const LinearBf16Output out{address(data.data()), 4};
  const float values[4] = {1.00390625f, 1.01171875f, -2.0f, 9.0f};
  linear_finish_row<4>(out, LinearIdentityEpilogue{}, 1, 0, 3, values);
  EXPECT_EQ(data[1], 0x3f80);      // halfway: stays on the even 1.0
  EXPECT_EQ(data[4 + 1], 0x3f82);  // halfway between 1.0078125 and 1.015625: the even one
  EXPECT_EQ(data[8 + 1], 0xc000);
  EXPECT_EQ(data[12 + 1], 0x7fc0);  // fourth token not valid: untouched
}

TEST(LinearOutputs, ResidualAddInPlaceAddsEachCallOnce) {
  std::vector<std::uint16_t> data(2, drelix::float_to_bf16(1.5f));
  const LinearBf16Output out{address(data.data()), 2};
  const LinearResidualAddEpilogue add{{address(data.data()), 2, 0}};
  const float value[1] = {0.25f};
  for (int call = 0; call < 2; ++call) linear_finish_row<1>(out, add, 1, 0, 1, value);
  EXPECT_EQ(data[1], drelix::float_to_bf16(2.0f));
  EXPECT_EQ(data[0], drelix::float_to_bf16(1.5f));
}

}  // namespace
}  // namespace ops
