// Q8 sliced-K launch plans: shared bytes and storage per schedule, the
// checks in order, variant choice and token slicing.
#include "ops/linear/q8/q8_sliced_k_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ops/linear/common/template_operands.h"
#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

using T5 = Q8A16SlicedKMmaSchedule<8, 8, 1, 2, 1, 0, 1, 0, 6144, 5, true>;
using Runtime8 = Q8A16SlicedKMmaSchedule<8, 8, 2, 1, 1, 0, 1, 0, 0, 8, false>;

TEST(Q8SlicedKPlan, SharedBytesAndStorage) {
  // The first two schedules differ in their fifth argument alone, 1 against 0, which accounts for
  // 512 bytes.
  struct Case {
    Q8SlicedKShape shape;
    std::uint32_t bytes;
    bool dynamic;
  } cases[] = {
      {Q8SlicedKShape::of<T5>(), 16896, false},
      {Q8SlicedKShape::of<Q8A16SlicedKMmaSchedule<8, 8, 1, 2, 0, 0, 1, 0, 6144, 5, true>>(), 16384, false},
      {Q8SlicedKShape::of<Q8A16SlicedKMmaSchedule<16, 16, 1, 1, 1, 0, 1, 0, 6144, 16, true>>(), 50176, true},
      {Q8SlicedKShape::of<Q8A16SlicedKMmaSchedule<40, 8, 1, 2, 1, 0, 1, 0, 6144, 40, true>>(), 49664, true},
      {Q8SlicedKShape::of<Q8A16SlicedKMmaSchedule<48, 8, 1, 2, 1, 0, 1, 0, 6144, 48, true>>(), 57856, true},
      {Q8SlicedKShape::of<Q8A16SlicedKMmaSchedule<8, 16, 2, 1, 1, 0, 1, 0, 0, 8, false>>(), 67584, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shape.shared_bytes, c.bytes);
    // Tokens equal to one block's worth, and K 6144 to match the static schedules, keep the
    // operands valid for each schedule in the list.
    const Q8LinearOperands o{0x1000, 0x2000, 0x3000, 64, 6144, c.shape.tokens_per_block, 6144};
    const KernelLaunch l = plan_q8_sliced_k_slice(c.shape, o, c.shape.tokens_per_block).launch;
    // The default CUDA limit is 48 KiB, 49152 bytes: 16896 stays below it and needs no request,
    // while 49664 is over by 512 and has to ask for its full size.
    EXPECT_EQ(l.raises_shared_limit, c.dynamic) << c.bytes;
    EXPECT_EQ(l.dynamic_shared_bytes, c.dynamic ? c.bytes : 0u) << c.bytes;
  }
}

TEST(Q8SlicedKPlan, ChecksInOrder) {
  const Q8SlicedKShape s = Q8SlicedKShape::of<T5>();
  struct Case {
    Q8LinearOperands o;
    // Turns on the row-pair rule, which 5121 rows then break; the other cases pass false.
    bool paired;
    std::string message;
  } cases[] = {
      {{0x1000, 0x2000, 0x3000, 5120, 6144, 5, 6144}, false, ""},
      {{0x1000, 0x2000, 0x3000, 5120, 6144, 5, 6272},
       false,
       "Q8 sliced-K static K requires matching, padding-free operands"},
      {{0x1000, 0x2000, 0x3000, 5120, 6140, 5, 6144}, false, "Q8 sliced-K MMA requires K aligned to 8"},
      {{0x1000, 0x2000, 0x3000, 5120, 6144, 4, 6144},
       false,
       "Q8 sliced-K exact tokens differ from the schedule"},
      {{0x1000, 0x2000, 0x3000, 5121, 6144, 5, 6144},
       true,
       "Q8 sliced-K row mapping requires complete row pairs"},
      {{0x1000, 0x2000, 0x3008, 5120, 6144, 5, 6144},
       false,
       "Q8 templates require aligned activation and weight planes"},
  };
  // K 6140 also differs from the padded 6144, so its alignment message shows that check running
  // first. Padded K 6272 is 49 x 128 and meets the general rule, which leaves the refusal to the
  // static K. T 4 is refused although it is below 5, because this schedule takes its token count
  // exactly.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { check_q8_sliced_k(s, c.o, c.paired); }), c.message)
        << c.o.k << " " << c.o.padded_k;
  }
}

TEST(Q8SlicedKPlan, GridAndVariant) {
  const Q8SlicedKShape s = Q8SlicedKShape::of<T5>();
  Q8SlicedKSliceLaunch p = plan_q8_sliced_k_slice(s, {0x1000, 0x2000, 0x3000, 5120, 6144, 5, 6144}, 5);
  EXPECT_EQ(p.launch.grid, (LaunchDim{320, 1, 1}));
  EXPECT_EQ(p.launch.block, (LaunchDim{256, 1, 1}));
  EXPECT_TRUE(p.full_tiles);
  // 5128 rows are 320 tiles of 16 and 8 rows more: one extra block, and the tiles are no longer
  // full.
  p = plan_q8_sliced_k_slice(s, {0x1000, 0x2000, 0x3000, 5128, 6144, 5, 6144}, 5);
  EXPECT_EQ(p.launch.grid.x, 321u);
  EXPECT_FALSE(p.full_tiles);
  const Q8SlicedKShape r = Q8SlicedKShape::of<Runtime8>();
  // K 6080 inside a padded 6144 rules out the full variant even with whole row and token tiles;
  // 6656 is 52 x 128 with no padding.
  EXPECT_FALSE(plan_q8_sliced_k_slice(r, {0x1000, 0x2000, 0x3000, 64, 6080, 8, 6144}, 8).full_tiles);
  EXPECT_TRUE(plan_q8_sliced_k_slice(r, {0x1000, 0x2000, 0x3000, 64, 6656, 8, 6656}, 8).full_tiles);
}

TEST(Q8SlicedKPlan, BoundedTokensSliceAt65535Blocks) {
  const Q8SlicedKShape r = Q8SlicedKShape::of<Runtime8>();
  // Three tokens more than 65535 blocks of 8 can take, the largest y extent of a CUDA grid, so a
  // second slice with one partly filled block is needed.
  const Q8LinearOperands o{0x1000, 0x2000, 0x3000, 64, 6144, 8 * 65535 + 3, 6144};
  std::vector<std::vector<std::int64_t>> seen;
  // Both slices are planned from the same operands; count alone changes y, 65535 and then 1.
  for_each_token_slice(o.tokens, r.tokens_per_block, [&](std::int64_t offset, std::int64_t count) {
    seen.push_back({offset, count, plan_q8_sliced_k_slice(r, o, count).launch.grid.y});
  });
  EXPECT_EQ(seen, (std::vector<std::vector<std::int64_t>>{{0, 8 * 65535, 65535}, {8 * 65535, 3, 1}}));
}

}  // namespace
}  // namespace ops::detail
