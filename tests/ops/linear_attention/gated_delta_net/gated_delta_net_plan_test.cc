// Plans, head mapping and workspace sizing of the gated delta net, without a
// device.
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"

namespace ops::detail {
namespace {

TEST(GdnPlan, ValueColumnSliceFollowsHeadsAndMultiprocessors) {
  struct Case {
    int hv, sms, dv;
  };
  // Each slice is the smallest of 8, 16, 32 and 64 columns whose hv * 128 / dv blocks fit the SM
  // count: 48 heads at 32 columns need 192 blocks, more than 188, so 64 is taken. With 48 heads on
  // 1 SM nothing fits and 64 is the fallback. The pair 15 and 16 SMs pins the boundary for one
  // head.
  for (const Case c : {Case{48, 188, 64}, Case{32, 188, 32}, Case{16, 188, 16}, Case{16, 256, 8},
                       Case{48, 1, 64}, Case{1, 15, 16}, Case{1, 16, 8}}) {
    EXPECT_EQ(gdn_value_columns(c.hv, c.sms), c.dv) << c.hv << " heads, " << c.sms << " SMs";
  }
}

TEST(GdnPlan, RoutesAndLaunches) {
  // 15 tokens is the longest run that still takes the direct route; the cases below start at 16.
  const GdnPlan direct = plan_gated_delta_net(16, 48, 15, 188);
  EXPECT_EQ(direct.route, GdnRoute::Direct);
  EXPECT_STREQ(direct.direct.kernel, "recurrent_bf16_direct_kernel");
  EXPECT_EQ(direct.direct.grid, (LaunchDim{48, 1, 8}));
  EXPECT_EQ(direct.direct.block, (LaunchDim{32, 4, 1}));

  struct Case {
    int hv, sms, tokens, chunks;
    LaunchDim grid;
    std::uint32_t block, shared;
  };
  // Chunks are tokens / 16 rounded up, so 17 tokens give 2 and 100 give 7. The recurrence grid is
  // hv * 128 / dv, for example 32 * 128 / 32 = 128 blocks.
  for (const Case c :
       {Case{48, 188, 16, 1, {96, 1, 1}, 256, 61952}, Case{32, 188, 17, 2, {128, 1, 1}, 256, 41472},
        Case{16, 188, 100, 7, {128, 1, 1}, 128, 31232}, Case{16, 256, 4096, 256, {256, 1, 1}, 128, 26112}}) {
    const GdnPlan plan = plan_gated_delta_net(16, c.hv, c.tokens, c.sms);
    EXPECT_EQ(plan.route, GdnRoute::Chunked);
    EXPECT_EQ(plan.chunks, c.chunks);
    EXPECT_STREQ(plan.prepare.kernel, "prepare_kernel");
    EXPECT_EQ(plan.prepare.grid,
              (LaunchDim{static_cast<std::uint32_t>(c.chunks), static_cast<std::uint32_t>(c.hv), 1}));
    EXPECT_EQ(plan.prepare.block, (LaunchDim{256, 1, 1}));
    EXPECT_EQ(plan.recurrence.grid, c.grid);
    EXPECT_EQ(plan.recurrence.block, (LaunchDim{c.block, 1, 1}));
    EXPECT_EQ(plan.recurrence.dynamic_shared_bytes, c.shared);
    EXPECT_TRUE(plan.recurrence.raises_shared_limit);
  }
  const GdnBatchPlan batch = plan_gated_delta_net_batch_update(32, 5, 9);
  EXPECT_STREQ(batch.launch.kernel, "recurrent_batch_update_kernel");
  EXPECT_EQ(batch.launch.grid, (LaunchDim{32, 5, 8}));
  EXPECT_EQ(batch.launch.block, (LaunchDim{32, 4, 1}));
}

TEST(GdnPlan, WorkspaceCompanion) {
  EXPECT_EQ(gated_delta_net_workspace(16, 48, 1, 15), 0u);
  // One chunk: 16 x 8192 + 48 x 2304 = 131072 + 110592. The direct route above needs no workspace.
  EXPECT_EQ(gated_delta_net_workspace(16, 48, 1, 16), 241664u);
  // Two chunks: 2 x 16 x 8192 + 256-aligned 2 x 32 x 2304.
  EXPECT_EQ(gated_delta_net_workspace(16, 32, 5, 17), 262144u + 147456u);
  // In order: no q/k heads, fewer value heads than q/k heads, a count that does not divide, a
  // token interval starting at 0, and one whose lower end exceeds its upper end.
  for (const auto& bad :
       std::vector<std::vector<int>>{{0, 1, 1, 1}, {2, 1, 1, 1}, {2, 3, 1, 1}, {1, 1, 0, 1}, {1, 1, 3, 2}}) {
    try {
      gated_delta_net_workspace(bad[0], bad[1], bad[2], bad[3]);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "gated_delta_net workspace: invalid profile or interval");
    }
  }
}

TEST(GdnHeadMap, FastDivisionEqualsIntegerDivision) {
  for (std::uint32_t group = 1; group <= 64; ++group) {
    const auto map = gated_delta_net::make_head_map(1, static_cast<std::int32_t>(group));
    // h runs far past the head count of the map, so rounding errors at larger dividends would show
    // too.
    for (std::uint32_t h = 0; h < 4096; ++h) {
      ASSERT_EQ(gated_delta_net::qk_head_of(map, h), h / group) << group << " " << h;
    }
  }
  // The multiplier is 2^32 / 3 rounded down, plus 1.
  const auto three = gated_delta_net::init_fastdiv_values(3);
  EXPECT_EQ(three.shift, 2u);
  EXPECT_EQ(three.multiplier, 1431655766u);
}

TEST(GdnHeadMapDeathTest, ZeroDivisorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(gated_delta_net::init_fastdiv_values(0),
               "drelix::ops::detail::gated_delta_net::init_fastdiv_values: invalid divisor 0");
}

}  // namespace
}  // namespace ops::detail
