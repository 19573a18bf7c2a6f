// Tiles, bands and workspace companions of the dynamic grouped convolution.
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"

namespace {

// Returns the text of the exception that `call` throws, or "no throw", so that a call accepted by
// mistake shows up as a string mismatch. The parameter is a bare function pointer, so only lambdas
// without captures can be passed.
std::string message(void (*call)()) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no throw";
}

TEST(DynamicGroupedConvPlan, PartialTileFollowsTheTokenCount) {
  struct Case {
    int t, rows, tokens, splits;
    ops::LaunchDim grid;
    unsigned threads;
  };
  // grid.x is the 1280 projection rows over the row tile (1280 / 16 = 80, 1280 / 32 = 40), grid.y
  // is T over the token tile rounded up, and grid.z is the splits. T = 48 still fits one 48-token
  // tile with eight splits; T = 49 moves to 32-token tiles, so ceil(49 / 32) = 2, and to four
  // splits.
  for (const Case& c : {Case{1, 16, 8, 8, {80, 1, 8}, 32}, Case{16, 16, 16, 8, {80, 1, 8}, 64},
                        Case{17, 16, 32, 8, {80, 1, 8}, 128}, Case{48, 16, 48, 8, {80, 1, 8}, 192},
                        Case{49, 32, 32, 4, {40, 2, 4}, 256}, Case{128, 32, 64, 4, {40, 2, 4}, 256}}) {
    SCOPED_TRACE(c.t);
    const ops::DgcPartialTile tile = ops::plan_dgc_partial(c.t);
    EXPECT_EQ(tile.rows_tile, c.rows);
    EXPECT_EQ(tile.token_tile, c.tokens);
    EXPECT_EQ(tile.splits, c.splits);
    EXPECT_EQ(tile.launch.grid, c.grid);
    EXPECT_EQ(tile.launch.block.x, c.threads);
  }
  EXPECT_EQ(message([] { ops::plan_dgc_partial(129); }),
            "dynamic grouped conv prepare: invalid production tile");
  EXPECT_EQ(ops::plan_dgc_prepare_finish(8, 3, false).block.x, 128u);
  EXPECT_STREQ(ops::plan_dgc_prepare_finish(9, 3, true).kernel,
               "nvfp4_dynamic_grouped_conv_prepare_finish_kernel<16>");
  EXPECT_EQ(ops::plan_dgc_prepare_finish(9, 3, false).grid, (ops::LaunchDim{320, 3, 1}));
}

TEST(DynamicGroupedConvPlan, Q8BandsCoverTheWindowUpTo88Tokens) {
  const ops::DgcQ8Band b88 = ops::plan_dgc_q8_band(4096, 88);
  EXPECT_FALSE(b88.generic);
  EXPECT_EQ(b88.tile_columns, 88);
  EXPECT_EQ(b88.launch.block.x, 128u);
  // 49408 bytes is 256 above 48 KiB, the most dynamic shared memory CUDA grants a kernel whose
  // limit has not been raised, hence the flag checked next.
  EXPECT_EQ(b88.launch.dynamic_shared_bytes, 49408u);
  EXPECT_TRUE(b88.launch.raises_shared_limit);
  EXPECT_EQ(b88.launch.grid, (ops::LaunchDim{320, 1, 1}));
  // Above 88 tokens the generic Q8 MMA launch, not the linear layer.
  for (const int c : {4096, 17408}) {
    for (const int t : {89, 128}) {
      EXPECT_TRUE(ops::plan_dgc_q8_band(c, t).generic);
      EXPECT_FALSE(ops::plan_dgc_q8_band(c, t).linear);
    }
  }
  // Both widths are planned for T = 33 yet differ in warps, and the block size follows at 32
  // threads a warp: 8 x 32 = 256 and 4 x 32 = 128.
  const ops::DgcQ8Band a = ops::plan_dgc_q8_band(4096, 33), b = ops::plan_dgc_q8_band(17408, 33);
  EXPECT_EQ(a.tile_columns, 40);
  EXPECT_EQ(a.warps, 8);
  EXPECT_EQ(a.weight_cache, 1);
  EXPECT_EQ(a.launch.block.x, 256u);
  EXPECT_EQ(b.warps, 4);
  EXPECT_EQ(b.stages, 3);
  EXPECT_EQ(b.launch.block.x, 128u);
  // A finish block spans 256 channels, so 5120 / 256 = 20 blocks for each of the 12 tokens.
  EXPECT_EQ(ops::plan_dgc_add_finish(12).grid, (ops::LaunchDim{20, 12, 1}));
}

TEST(DynamicGroupedConvPlan, WorkspaceCompanions) {
  // The 4-split buffer at T = 128 exceeds the 8-split one at T = 48.
  EXPECT_EQ(ops::dynamic_grouped_conv_prepare_workspace(2, 16, 1, 8), 128u * 20480);
  // Equal interval ends give the size for one T. 48 tokens take 40960 bytes each at eight splits,
  // 49 take 20480 each at four, so the size drops when T grows by one.
  EXPECT_EQ(ops::dynamic_grouped_conv_prepare_workspace(16, 16, 3, 3), 48u * 40960);
  EXPECT_EQ(ops::dynamic_grouped_conv_prepare_workspace(7, 7, 7, 7), 49u * 20480);
  // 10240 bytes hold one token of 5120 BF16 channels, and the upper ends W = 5 and B = 3 set the
  // token count.
  EXPECT_EQ(ops::linear_dynamic_grouped_conv_add_workspace(17408, 2, 5, 1, 3), 5u * 3 * 10240);
  EXPECT_EQ(message([] { ops::dynamic_grouped_conv_prepare_workspace(1, 16, 1, 8); }),
            "dynamic grouped conv prepare workspace: invalid W/B interval");
  EXPECT_EQ(message([] { ops::dynamic_grouped_conv_prepare_workspace(2, 16, 1, 9); }),
            "dynamic grouped conv prepare workspace: invalid W/B interval");
  EXPECT_EQ(message([] { ops::linear_dynamic_grouped_conv_add_workspace(4000, 3, 2, 1, 1); }),
            "linear dynamic grouped conv add workspace: invalid W/B interval");
  EXPECT_EQ(message([] { ops::linear_dynamic_grouped_conv_add_workspace(4001, 2, 2, 1, 1); }),
            "linear dynamic grouped conv add: C must be 4096 or 17408");
  // A small model's width is admitted only under structural admission.
  EXPECT_EQ(ops::linear_dynamic_grouped_conv_add_workspace(512, 2, 2, 1, 1), 2u * 10240);
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  // The message is taken while exact admission holds and compared after it is lifted, because the
  // setting is shared state that later tests would inherit.
  const std::string exact = message([] { ops::linear_dynamic_grouped_conv_add_workspace(512, 2, 2, 1, 1); });
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  EXPECT_EQ(exact, "linear dynamic grouped conv add: C must be 4096 or 17408");
}

// Widths other than the draft model's route every Q8 add to the linear
// layer and size the per-group and per-channel grids by H.
TEST(DynamicGroupedConvPlan, SmallWidthsRouteGenerically) {
  EXPECT_TRUE(ops::plan_dgc_q8_band(512, 6).linear);
  EXPECT_TRUE(ops::plan_dgc_q8_band(4096, 6, 256).linear);
  EXPECT_EQ(ops::plan_dgc_prepare_finish(3, 2, false, 16).grid, (ops::LaunchDim{16, 2, 1}));
  EXPECT_EQ(ops::plan_dgc_add_finish(12, 256).grid, (ops::LaunchDim{1, 12, 1}));
  // 64 rows are the four projection quarters of 16 groups (H = 256), so grid.x is 64 / 16 = 4.
  EXPECT_EQ(ops::plan_dgc_partial(6, 64).launch.grid, (ops::LaunchDim{4, 1, 8}));
}

}  // namespace
