// Launch plans of the gating units: the fused norm-gating instance and grid
// at every band edge, the cooperative grid budget and its token slices, the
// small-T token capacity and the MMA grids.
#include "ops/gdn_gating_proj/gdn_gating_units.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"

namespace {

using linear_test::message_of;
using ops::detail::GdnGatingSlice;
using ops::detail::kGdnGating27;
using ops::detail::kGdnGating35;

// The grid is 48 wide and ceil(T / tokens per block) high: T = 15 at two tokens a block gives 8,
// and T = 29 at four gives 8 as well. The cases stand on both sides of each change, at 2/3, 14/15
// and 28/29, and on the upper end, 42.
TEST(GdnGatingUnits, FusedNormGatingInstanceAndGridByT) {
  struct Case {
    int t, tokens, threads;
    std::uint32_t grid_y;
  };
  for (const Case& c :
       {Case{1, 1, 512, 1}, Case{2, 1, 512, 2}, Case{3, 2, 512, 2}, Case{14, 2, 512, 7}, Case{15, 2, 256, 8},
        Case{28, 2, 256, 14}, Case{29, 4, 256, 8}, Case{42, 4, 256, 11}}) {
    const auto plan = ops::detail::plan_gdn_norm_gating_27(c.t);
    EXPECT_EQ(plan.tokens_per_block, c.tokens) << c.t;
    EXPECT_EQ(plan.launch.block, (ops::LaunchDim{static_cast<std::uint32_t>(c.threads), 1, 1})) << c.t;
    EXPECT_EQ(plan.launch.grid, (ops::LaunchDim{48, c.grid_y, 1})) << c.t;
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, 0u);
  }
  EXPECT_THROW(ops::detail::plan_gdn_norm_gating_27(43), std::invalid_argument);
}

TEST(GdnGatingUnits, CooperativeBudgetAndTokenSlices) {
  // The blocks of a cooperative launch must all be resident together, so the budget counts whole
  // token tiles. For kGdnGating27 a tile is 3 x splits blocks: 14 tiles of 24 and 56 tiles of 6
  // both make 336, and one more tile would pass 340, two blocks for each of 170 multiprocessors.
  EXPECT_EQ(ops::detail::gdn_gating_resident_tiles(kGdnGating27, 8, 170), 14);
  EXPECT_EQ(ops::detail::gdn_gating_resident_tiles(kGdnGating27, 2, 170), 56);
  EXPECT_EQ(ops::detail::gdn_gating_resident_tiles(kGdnGating35, 16, 20), 2);
  EXPECT_EQ(ops::detail::gdn_gating_resident_tiles(kGdnGating35, 8, 20), 5);
  // Zero means that not even one tile fits: split 32 needs 2 x 32 = 64 blocks, while two on each
  // of 31 multiprocessors make 62.
  EXPECT_EQ(ops::detail::gdn_gating_resident_tiles(kGdnGating35, 32, 31), 0);
  EXPECT_EQ(ops::detail::gdn_gating_resident_tiles(kGdnGating27, 8, 11), 0);
  using Slices = std::vector<GdnGatingSlice>;
  // T = 1024 and T = 4096 fit one launch on 170 multiprocessors.
  EXPECT_EQ(ops::detail::plan_gdn_gating_splits(kGdnGating27, 8, 1024, 1, 170), (Slices{{0, 1024, true}}));
  // A slice is its first token, its token count and whether its tiles are full. 4096 tokens are 32
  // tiles of 128, within the 56 allowed.
  EXPECT_EQ(ops::detail::plan_gdn_gating_splits(kGdnGating27, 2, 4096, 1, 170), (Slices{{0, 4096, true}}));
  // 127 tokens make two 64-token tiles, exactly the budget at split 16, and variant 2 marks the
  // slice as not full.
  EXPECT_EQ(ops::detail::plan_gdn_gating_splits(kGdnGating35, 16, 127, 2, 20), (Slices{{0, 127, false}}));
  // Hidden 2048, split 8 on 20 multiprocessors: 320-token slices, the last Predicated.
  EXPECT_EQ(ops::detail::plan_gdn_gating_splits(kGdnGating35, 8, 1000, 2, 20),
            (Slices{{0, 320, true}, {320, 320, true}, {640, 320, true}, {960, 40, false}}));
  // Declined: not one tile of the grid fits.
  EXPECT_TRUE(ops::detail::plan_gdn_gating_splits(kGdnGating35, 32, 16, 2, 31).empty());
  EXPECT_TRUE(ops::detail::plan_gdn_gating_splits(kGdnGating27, 8, 43, 2, 11).empty());
  // A launch that takes the caller's token variant refuses any but 1 and 2;
  // a sliced one derives its own.
  for (const int variant : {0, 3}) {
    EXPECT_EQ(message_of([&] { ops::detail::plan_gdn_gating_splits(kGdnGating27, 8, 1024, variant, 170); }),
              "BF16 GDN gating MMA requires Full or Predicated token variant");
  }
  // Variant 0 passes here because the budget of five tiles, 320 tokens, forces 1000 tokens to be
  // sliced.
  EXPECT_EQ(ops::detail::plan_gdn_gating_splits(kGdnGating35, 8, 1000, 0, 20).size(), 4u);
}

TEST(GdnGatingUnits, SmallTCapacityAndMmaGrids) {
  // The pairs hold the first and last T of each capacity, so a shifted band edge fails.
  for (const auto& [t, capacity] :
       {std::pair{1, 6}, {6, 6}, {7, 8}, {8, 8}, {9, 12}, {12, 12}, {13, 16}, {16, 16}}) {
    EXPECT_EQ(ops::detail::gdn_gating_norm_token_capacity(t), capacity) << t;
  }
  for (const int t : {0, 17}) {
    EXPECT_EQ(message_of([t] { ops::detail::gdn_gating_norm_token_capacity(t); }),
              "fused BF16 GDN norm/control requires T=1..16");
  }
  struct Case {
    const ops::detail::GdnGatingGeometry* geometry;
    int splits, t;
    ops::LaunchDim grid;
    std::uint32_t threads, shared;
  };
  // grid.x is T over the token tile rounded up, grid.y the row tiles and grid.z the splits. The
  // first three cases put T one past a whole number of 128-token tiles, 4097 giving 33, so a
  // division that rounded down would be caught.
  for (const Case& c : {Case{&kGdnGating27, 1, 4097, {33, 3, 1}, 256, 40960},
                        Case{&kGdnGating27, 2, 2049, {17, 3, 2}, 512, 40960},
                        Case{&kGdnGating27, 4, 1025, {9, 3, 4}, 512, 40960},
                        Case{&kGdnGating27, 8, 43, {1, 3, 8}, 256, 40960},
                        Case{&kGdnGating35, 16, 17, {1, 2, 16}, 256, 24576},
                        Case{&kGdnGating35, 32, 16, {1, 2, 32}, 256, 24576}}) {
    const ops::KernelLaunch launch = ops::detail::plan_gdn_gating_mma(*c.geometry, c.splits, c.t);
    EXPECT_EQ(launch.grid, c.grid) << c.splits << " " << c.t;
    EXPECT_EQ(launch.block.x, c.threads);
    EXPECT_EQ(launch.dynamic_shared_bytes, c.shared);
  }
}

}  // namespace
