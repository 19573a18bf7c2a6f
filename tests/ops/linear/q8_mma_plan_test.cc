// Q8 whole-K MMA launch plans: shared bytes, checks, grid and the three
// variants.
#include "ops/linear/q8/q8_mma_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

// Its 23040 shared bytes fit the default CUDA limit of 48 KiB, while the 50176 bytes of k64x96
// pass it by 1024, so the pair straddles the point where a launch must raise the limit.
constexpr Q8MmaShape k32x64 = Q8MmaShape::of<Q8A16MmaSchedule<32, 64, 64, 32, 16, 2, 3, 1, 1, 1, 0, false>>();
constexpr Q8MmaShape k64x96 = Q8MmaShape::of<Q8A16MmaSchedule<64, 96, 128, 64, 8, 1, 2, 1, 1, 1, 0, false>>();
constexpr Q8MmaShape kGuarded =
    Q8MmaShape::of<Q8A16MmaSchedule<16, 64, 128, 16, 16, 1, 1, 1, 1, 1, 0, true>>();

TEST(Q8MmaPlan, SharedBytesAndRaise) {
  EXPECT_EQ(k32x64.shared_bytes, 23040u);
  EXPECT_EQ(k64x96.shared_bytes, 50176u);
  const Q8LinearOperands o{0x1000, 0x2000, 0x3000, 128, 2048, 96, 2048};
  // The slice count is passed apart from the operands: here 64 of the 96 tokens in o.
  EXPECT_FALSE(plan_q8_mma_slice(k32x64, o, 64).launch.raises_shared_limit);
  EXPECT_EQ(plan_q8_mma_slice(k32x64, o, 64).launch.dynamic_shared_bytes, 0u);
  EXPECT_TRUE(plan_q8_mma_slice(k64x96, o, 96).launch.raises_shared_limit);
  EXPECT_EQ(plan_q8_mma_slice(k64x96, o, 96).launch.dynamic_shared_bytes, 50176u);
}

TEST(Q8MmaPlan, ChecksAndVariants) {
  EXPECT_EQ(refusal([&] {
              check_q8_mma(k32x64, {0x1000, 0x2000, 0x3000, 12288, 2044, 64, 2048}, false);
            }),
            "Q8 MMA requires K aligned to 8 and complete padded K tiles");
  EXPECT_EQ(refusal([&] {
              check_q8_mma(k32x64, {0x1000, 0x2000, 0x3000, 12287, 2048, 64, 2048}, true);
            }),
            "Q8 MMA row mapping requires complete row pairs");
  // K 2040 is 255 x 8 and its padded extent is 2048, so 8 columns of padding are accepted; 2044
  // above fails because it is not a multiple of 8.
  EXPECT_EQ(refusal([&] {
              check_q8_mma(k32x64, {0x1000, 0x2000, 0x3000, 12288, 2040, 64, 2048}, false);
            }),
            "");
  struct Case {
    Q8MmaShape shape;
    Q8LinearOperands o;
    std::int64_t count;
    Q8MmaVariant variant;
  } cases[] = {
      {k32x64, {0x1000, 0x2000, 0x3000, 12288, 2048, 64, 2048}, 64, Q8MmaVariant::Complete},
      {k32x64, {0x1000, 0x2000, 0x3000, 12288, 2048, 63, 2048}, 63, Q8MmaVariant::PaddingFree},
      {k32x64, {0x1000, 0x2000, 0x3000, 12288, 2040, 64, 2048}, 64, Q8MmaVariant::Padded},
      {k32x64, {0x1000, 0x2000, 0x3000, 12288, 1152, 64, 1152}, 64, Q8MmaVariant::PaddingFree},
      {kGuarded, {0x1000, 0x2000, 0x3000, 5120, 25600, 64, 25600}, 64, Q8MmaVariant::PaddingFree},
  };
  // Against the Complete case, 63 tokens leave a token tile short, K 2040 leaves padding, and K
  // 1152 is free of padding yet still not Complete, so a padding-free K alone does not earn that
  // variant.
  for (const auto& c : cases) {
    const Q8MmaSliceLaunch p = plan_q8_mma_slice(c.shape, c.o, c.count);
    EXPECT_EQ(p.variant, c.variant) << c.o.k << " " << c.count;
    // Rounds the row count up to whole row tiles, so a partial tile would still get a block.
    EXPECT_EQ(p.launch.grid.x,
              static_cast<std::uint32_t>((c.o.rows + c.shape.row_tile - 1) / c.shape.row_tile));
  }
  const Q8MmaSliceLaunch p = plan_q8_mma_slice(k32x64, {0x1000, 0x2000, 0x3000, 12288, 2048, 64, 2048}, 64);
  EXPECT_EQ(p.launch.grid, (LaunchDim{384, 1, 1}));
  EXPECT_EQ(p.launch.block.x, 128u);
}

}  // namespace
}  // namespace ops::detail
