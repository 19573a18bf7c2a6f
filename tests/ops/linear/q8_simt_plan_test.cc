// Q8 GEMV and SIMT launch plans: checks in order, grids, variants and the
// whole-K test.
#include "ops/linear/q8/q8_simt_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

// K is fixed at 6144, and a block handles 16 rows, as the 129 blocks for 2050 rows below show.
constexpr Q8SimtShape kGemv6144 = Q8A16GemvSchedule<16, 1, 2, 6144, 24>::shape();
constexpr Q8SimtShape kSimtW1 = Q8A16SimtSchedule<8, 4, 1, 32, 2, 1, 1, false>::shape();
constexpr Q8SimtShape kSimtW2 = Q8A16SimtSchedule<4, 4, 2, 16, 2, 1, 1, false>::shape();

TEST(Q8SimtPlan, GemvChecksInOrder) {
  struct Case {
    Q8LinearOperands o;
    std::string message;
  } cases[] = {
      {{0x1000, 0x2000, 0x3000, 2048, 6144, 1, 6144}, ""},
      {{0x1000, 0x2000, 0x3000, 2048, 6144, 2, 6144}, "Q8 GEMV requires T=1 and K aligned to 8"},
      {{0x1000, 0x2000, 0x3000, 2048, 2048, 1, 2048},
       "Q8 GEMV static K requires matching, padding-free operands"},
      {{0x1000, 0x2000, 0x3000, 2048, 6140, 1, 6144}, "Q8 GEMV requires T=1 and K aligned to 8"},
      {{0x1000, 0x2000, 0x3000, 2048, 6144, 0, 6144},
       "Q8 templates require positive N/K/T and padded K aligned to 128"},
  };
  // Two of the refusals also fix the order. T 0 reports the general precondition and not the T=1
  // rule, and K 6140, which also differs from the padded 6144, reports alignment before the
  // static-K mismatch.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { check_q8_gemv(kGemv6144, c.o); }), c.message) << c.o.k;
}

TEST(Q8SimtPlan, GemvGridAndGuardedRows) {
  // 2050 rows are 128 tiles of 16 and 2 rows more, so a 129th block is needed and the tiles are no
  // longer full.
  const Q8SimtSliceLaunch p = plan_q8_gemv(kGemv6144, {0x1000, 0x2000, 0x3000, 2050, 6144, 1, 6144});
  EXPECT_EQ(p.launch.grid, (LaunchDim{129, 1, 1}));
  EXPECT_EQ(p.launch.block.x, 512u);
  EXPECT_FALSE(p.full_tiles);
  EXPECT_TRUE(plan_q8_gemv(kGemv6144, {0x1000, 0x2000, 0x3000, 2048, 6144, 1, 6144}).full_tiles);
}

TEST(Q8SimtPlan, SimtWholeKAndVariants) {
  struct Case {
    Q8SimtShape shape;
    std::int64_t k;
    bool whole;
  } cases[] = {{kSimtW1, 4096, true}, {kSimtW1, 4160, false}, {kSimtW1, 4128, false}, {kSimtW1, 4100, false},
               {kSimtW2, 4096, true}, {kSimtW2, 2560, false}, {kSimtW2, 2048, true}};
  // Being a multiple of 128 is not enough for a whole K: 2560 is 20 x 128 and still fails on
  // kSimtW2, where 2048 and 4096 pass.
  for (const auto& c : cases) EXPECT_EQ(q8_simt_whole_k(c.shape, c.k), c.whole) << c.k;
  const Q8LinearOperands o{0x1000, 0x2000, 0x3000, 2048, 4096, 1, 4096};
  const Q8SimtSliceLaunch p = plan_q8_simt_slice(kSimtW1, o, 1);
  EXPECT_FALSE(p.full_tiles);  // 1 token of a 4-token tile
  EXPECT_EQ(p.launch.grid, (LaunchDim{256, 1, 1}));
  EXPECT_EQ(p.launch.block.x, 256u);
  // The count passed decides, not o.tokens, which is 1: 8 tokens are two full tiles of 4.
  EXPECT_TRUE(plan_q8_simt_slice(kSimtW1, o, 8).full_tiles);
}

TEST(Q8SimtPlan, SimtSlicesLongTokenRuns) {
  std::vector<std::pair<std::int64_t, std::int64_t>> slices;
  // A CUDA grid is limited to 65535 blocks in y, so with 4 tokens per block a launch takes at most
  // 4 x 65535 = 262140 tokens; the one left over becomes a second slice.
  for_each_token_slice(262141, kSimtW1.token_tile,
                       [&](std::int64_t first, std::int64_t count) { slices.emplace_back(first, count); });
  EXPECT_EQ(slices, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 262140}, {262140, 1}}));
}

}  // namespace
}  // namespace ops::detail
