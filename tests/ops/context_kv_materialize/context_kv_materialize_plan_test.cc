// Profiles, launches and workspace sizing of the context KV materialisation,
// without a device.
#include "ops/context_kv_materialize/context_kv_materialize_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ops/context_kv_materialize/context_kv_materialize.h"

namespace ops::detail {
namespace {

// Compares planned launches with a table of hand-written results, then checks how layer count and
// width interval change the workspace size. Each plan holds a projection launch and, outside
// profile 5, a key post launch that goes with a workspace of 20480 bytes per row. The row count is
// lanes times width, which is how the workspace query at the end connects to the same plans. All
// of it is plain host arithmetic, so the tests share no state and can run in any order.
TEST(ContextKVPlan, ProfilesFollowTheRowCount) {
  struct Case {
    ContextKVFormat format;
    int rows;
    int profile;
    const char* kernel;
    LaunchDim grid;
    std::uint32_t block, shared;
    bool raise;
  };
  const auto q8 = ContextKVFormat::Q8;
  const auto fp4 = ContextKVFormat::Nvfp4;
  // In the MMA rows the grid is 1024 divided by the first kernel argument, then the rows divided
  // by the second and rounded up, then two planes for each of five layers. For example, 257 rows
  // with <64, 64, 64, 2> give 16, 5 and 10.
  const std::vector<Case> cases = {
      {q8, 1, 0, "context_kv_grouped_kernel<16, 8>", {64, 1, 10}, 256, 0, false},
      {q8, 20, 1, "context_kv_grouped_kernel<24, 8>", {64, 1, 10}, 256, 0, false},
      // 30 rows take two tiles of the 16-row kernel, not the 24-row one.
      {q8, 30, 0, "context_kv_grouped_kernel<16, 8>", {64, 2, 10}, 256, 0, false},
      {q8, 64, 2, "context_kv_mma_kernel<64, 32, 128, 2>", {16, 2, 10}, 256, 33280, false},
      {q8, 80, 3, "context_kv_mma_kernel<64, 80, 128, 5>", {16, 1, 10}, 640, 45568, false},
      {q8, 96, 4, "context_kv_mma_kernel<64, 96, 128, 6>", {16, 1, 10}, 768, 49664, true},
      {q8, 128, 5, "context_kv_mma_kernel<128, 64, 128, 2>", {8, 2, 10}, 512, 66560, true},
      {q8, 2048, 6, "context_kv_mma_kernel<64, 64, 64, 2>", {16, 32, 10}, 256, 20736, false},
      {fp4, 20, 1, "context_kv_mma_nvfp4_kernel<64, 32, 128, 2>", {16, 1, 10}, 256, 29184, false},
      {fp4, 96, 4, "context_kv_mma_nvfp4_kernel<64, 96, 128, 6>", {16, 1, 10}, 768, 45568, false},
      {fp4, 256, 5, "context_kv_mma_nvfp4_kernel<128, 64, 128, 2>", {8, 4, 10}, 512, 58368, true},
      {fp4, 257, 6, "context_kv_mma_nvfp4_kernel<64, 64, 64, 2>", {16, 5, 10}, 256, 18688, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    const ContextKVPlan plan = plan_context_kv_materialize(c.format, c.rows);
    EXPECT_EQ(plan.profile, c.profile);
    EXPECT_STREQ(plan.projection.kernel, c.kernel);
    EXPECT_EQ(plan.projection.grid, c.grid);
    EXPECT_EQ(plan.projection.block, (LaunchDim{c.block, 1, 1}));
    EXPECT_EQ(plan.projection.dynamic_shared_bytes, c.shared);
    // In the table the flag is false up to 45568 shared bytes and true from 49664.
    EXPECT_EQ(plan.projection.raises_shared_limit, c.raise);
    // Profile 5 is the one case with no second launch, so its workspace must be exactly zero.
    EXPECT_EQ(plan.key_post, c.profile != 5);
    if (plan.key_post) {
      EXPECT_STREQ(plan.post.kernel, "context_kv_key_post_kernel");
      EXPECT_EQ(plan.post.grid, (LaunchDim{static_cast<std::uint32_t>(c.rows), 5, 1}));
      EXPECT_EQ(plan.workspace_bytes, 20480ull * c.rows);
    } else {
      EXPECT_EQ(plan.workspace_bytes, 0u);
    }
  }
}

// Fewer layers (a small draft model) stack fewer key/value planes.
TEST(ContextKVPlan, LayerCountSetsTheStackedGrid) {
  // Two layers give 2 * 2 = 4 planes and 1024 four-byte values per row and layer, here 163840
  // bytes. Six layers exceed the five supported and throw.
  const ContextKVPlan plan = plan_context_kv_materialize(ContextKVFormat::Q8, 20, 2);
  EXPECT_EQ(plan.projection.grid.z, 4u);
  EXPECT_EQ(plan.post.grid, (LaunchDim{20, 2, 1}));
  EXPECT_EQ(plan.workspace_bytes, 1024ull * 4 * 20 * 2);
  EXPECT_THROW(plan_context_kv_materialize(ContextKVFormat::Q8, 20, 6), std::logic_error);
}

TEST(ContextKVPlan, WorkspaceCompanion) {
  EXPECT_EQ(context_kv_materialize_workspace(1, 1, 2048), 41943040u);
  // W = 12 is the largest with 8 W outside 97..256.
  EXPECT_EQ(context_kv_materialize_workspace(8, 1, 16), 1966080u);
  // Rows 100 to 200 all need no workspace, yet the expected size is that of 96 rows, so widths
  // below lo still count.
  EXPECT_EQ(context_kv_materialize_workspace(1, 100, 200), 20480u * 96);
  struct Bad {
    int lanes, lo, hi;
    const char* message;
  };
  for (const Bad& b : {Bad{0, 1, 1, "context_kv_materialize workspace: invalid interval"},
                       Bad{9, 1, 1, "context_kv_materialize workspace: invalid interval"},
                       Bad{1, 0, 1, "context_kv_materialize workspace: invalid interval"},
                       Bad{1, 3, 2, "context_kv_materialize workspace: invalid interval"},
                       Bad{1, 1, 2049, "context_kv_materialize workspace: W exceeds 2048"},
                       Bad{2, 1, 17, "context_kv_materialize workspace: batched W exceeds 16"}}) {
    try {
      context_kv_materialize_workspace(b.lanes, b.lo, b.hi);
      // Reached only when the call returns normally; the failure is recorded without throwing, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted " << b.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

}  // namespace
}  // namespace ops::detail
