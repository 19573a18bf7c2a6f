// Q8 grouped sliced-K launch plans: shared bytes, checks in order, grid and
// variant.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ops/linear/q8/q8_grouped_sliced_k_plan.h"
#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

// Its 73728 shared bytes exceed the 48 KiB that a CUDA kernel gets by default, so this shape
// covers the launch that raises the limit. The next one, with 34816 bytes and 128 tokens per
// block, covers the launch that does not.
constexpr Q8GroupedShape k64x8x4 =
    Q8GroupedShape::of<Q8A16GroupedSlicedKMmaSchedule<64, 8, 4, 1, 1, 4096, 1, 1, false, true>>();
constexpr Q8GroupedShape k128x2x4 =
    Q8GroupedShape::of<Q8A16GroupedSlicedKMmaSchedule<128, 2, 4, 1, 1, 6144, 1, 1, true, true>>();

TEST(Q8GroupedPlan, SharedBytesGridAndVariant) {
  EXPECT_EQ(k64x8x4.shared_bytes, 73728u);
  EXPECT_EQ(k128x2x4.shared_bytes, 34816u);
  const Q8GroupedSliceLaunch p =
      plan_q8_grouped_sliced_k_slice(k64x8x4, {0x1000, 0x2000, 0x3000, 2048, 4096, 64, 4096}, 64);
  EXPECT_EQ(p.launch.grid, (LaunchDim{128, 1, 1}));
  EXPECT_EQ(p.launch.block.x, 1024u);
  EXPECT_TRUE(p.launch.raises_shared_limit);
  EXPECT_EQ(p.launch.dynamic_shared_bytes, 73728u);
  EXPECT_TRUE(p.complete_tiles);
  const Q8GroupedSliceLaunch tiled =
      plan_q8_grouped_sliced_k_slice(k128x2x4, {0x1000, 0x2000, 0x3000, 5120, 6144, 300, 6144}, 300);
  // 5120 rows in tiles of 16 give 320 blocks in x, and 300 tokens in tiles of 128 round up to 3 in
  // y.
  EXPECT_EQ(tiled.launch.grid, (LaunchDim{320, 3, 1}));
  EXPECT_EQ(tiled.launch.dynamic_shared_bytes, 0u);
  // 2040 rows fill 127 tiles of 16 and half of another, so the variant for complete tiles must not
  // be chosen.
  EXPECT_FALSE(plan_q8_grouped_sliced_k_slice(k64x8x4, {0x1000, 0x2000, 0x3000, 2040, 4096, 64, 4096}, 64)
                   .complete_tiles);
}

TEST(Q8GroupedPlan, ChecksInOrder) {
  struct Case {
    Q8GroupedShape shape;
    Q8LinearOperands o;
    std::string message;
  } cases[] = {
      {k64x8x4, {0x1000, 0x2000, 0x3000, 2048, 4096, 64, 4096}, ""},
      {k64x8x4,
       {0x1000, 0x2000, 0x3000, 2048, 4096, 65, 4096},
       "Q8 grouped sliced-K token count exceeds the schedule capacity"},
      {k128x2x4, {0x1000, 0x2000, 0x3000, 2048, 6144, 300, 6144}, ""},
      {k128x2x4,
       {0x1000, 0x2000, 0x3000, 2048, 6144, 300, 6272},
       "Q8 grouped sliced-K static K requires matching, padding-free operands"},
      {k128x2x4,
       {0x1000, 0x2000, 0x3000, 2048, 6140, 300, 6144},
       "Q8 grouped sliced-K MMA requires K aligned to 8"},
  };
  // The last case breaks two rules at once: K 6140 is not a multiple of 8 and also differs from
  // the padded 6144. Expecting the alignment message pins that check ahead of the static-K one. An
  // empty message means accepted.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { check_q8_grouped_sliced_k(c.shape, c.o); }), c.message)
        << c.o.k << " " << c.o.tokens;
  }
}

}  // namespace
}  // namespace ops::detail
