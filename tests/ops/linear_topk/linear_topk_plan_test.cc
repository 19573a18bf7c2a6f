// linear_topk plans without a device: head profiles, tile bands, the producer
// family and launch of a chunk, merge levels and the workspace companion.
#include "ops/linear_topk/linear_topk_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/linear_topk/linear_topk.h"

namespace {

using drelix::QType;
using ops::TopkHeadProfile;
using ops::TopkProducerFamily;

ops::TopkHead head_of(TopkHeadProfile p) {
  const QType q = p == TopkHeadProfile::Q8Full    ? QType::Q8_G32_FP16
                  : p == TopkHeadProfile::Fp8Full ? QType::FP8
                                                  : QType::Q4_G64_FP16;
  return ops::resolve_topk_head(q, p == TopkHeadProfile::Q4Optimized ? 131072 : 248320, 5120);
}

class LinearTopkPlan : public ::testing::Test {
 protected:
  void TearDown() override { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }
};

TEST_F(LinearTopkPlan, ChunksPickTheirProducerFromTheTileBand) {
  struct Case {
    TopkHeadProfile profile;
    int n;
    TopkProducerFamily family;
    std::string kernel;
    unsigned grid_x, grid_y, threads, shared;
    bool raise;
  };
  const Case cases[] = {
      {TopkHeadProfile::Q8Full, 1, TopkProducerFamily::Q8KSplit, "q8_grouped_ksplit_topk_kernel<8>", 1940, 1,
       256, 0, false},
      {TopkHeadProfile::Q8Full, 24, TopkProducerFamily::Q8KSplit, "q8_grouped_ksplit_topk_kernel<24>", 1940,
       1, 256, 0, false},
      {TopkHeadProfile::Fp8Full, 17, TopkProducerFamily::Fp8KSplit, "fp8_grouped_ksplit_topk_kernel<24>",
       1940, 1, 256, 0, false},
      // 25..32 columns: 128-row groups for Q8, 64-row groups for FP8.
      {TopkHeadProfile::Q8Full, 25, TopkProducerFamily::Q8M64, "q8_m64_linear_topk_kernel<32,128,128>", 1940,
       1, 512, 37376, false},
      {TopkHeadProfile::Fp8Full, 32, TopkProducerFamily::Fp8M64, "fp8_m64_linear_topk_kernel<32,128>", 3880,
       1, 512, 32768, false},
      {TopkHeadProfile::Fp8Full, 88, TopkProducerFamily::Fp8M64, "fp8_m64_linear_topk_kernel<96,128>", 3880,
       1, 256, 49152, false},
      {TopkHeadProfile::Fp8Full, 89, TopkProducerFamily::Fp8M64, "fp8_m64_linear_topk_kernel<96,64>", 3880, 1,
       256, 28736, false},
      {TopkHeadProfile::Q8Full, 90, TopkProducerFamily::Q8M64, "q8_m64_linear_topk_kernel<96,128,64>", 3880,
       1, 256, 49664, true},
      {TopkHeadProfile::Q8Full, 128, TopkProducerFamily::Q8M64, "q8_m64_linear_topk_kernel<128,64,64>", 3880,
       1, 256, 36928, false},
      // The optimized head: sliced-K 16-row groups up to 16 columns, then M64.
      {TopkHeadProfile::Q4Optimized, 8, TopkProducerFamily::Q4SlicedK,
       "q4_a16_sliced_k_mma_kernel<Q4TopKOutput,8>", 8192, 1, 256, 0, false},
      {TopkHeadProfile::Q4Optimized, 16, TopkProducerFamily::Q4SlicedK,
       "q4_a16_sliced_k_mma_kernel<Q4TopKOutput,16>", 8192, 1, 256, 0, false},
      {TopkHeadProfile::Q4Optimized, 17, TopkProducerFamily::Q4M64, "q4_m64_linear_topk_kernel<32,128>", 2048,
       1, 256, 28928, false},
      {TopkHeadProfile::Q4Optimized, 40, TopkProducerFamily::Q4M64, "q4_m64_linear_topk_kernel<48,128>", 2048,
       1, 256, 33024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.profile)) + " n=" + std::to_string(c.n));
    const ops::TopkTileConfig tile = ops::topk_tile_config(c.profile, c.n);
    const ops::TopkProducerPlan p = ops::plan_topk_producer(head_of(c.profile), tile, c.n);
    EXPECT_EQ(p.family, c.family);
    EXPECT_EQ(std::string(p.launch.kernel), c.kernel);
    EXPECT_EQ(p.launch.grid, (ops::LaunchDim{c.grid_x, c.grid_y, 1}));
    EXPECT_EQ(p.launch.block.x, c.threads);
    EXPECT_EQ(p.launch.dynamic_shared_bytes, c.shared);
    EXPECT_EQ(p.launch.raises_shared_limit, c.raise);
  }
  EXPECT_THROW(ops::topk_tile_config(TopkHeadProfile::Q8Full, 129), std::logic_error);
  try {
    ops::plan_topk_producer(head_of(TopkHeadProfile::Q4Optimized), {64, 40, 128}, 40);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid linear_topk MMA tile");
  }
}

TEST_F(LinearTopkPlan, MergeLevelsKeepAtMost32GroupsPerColumn) {
  const ops::TopkGroupCounts q4 = ops::topk_group_counts(131072, 16);
  EXPECT_EQ(q4.groups, 8192);
  EXPECT_EQ(q4.level1_groups, 256);
  EXPECT_EQ(q4.level2_groups, 8);
  const ops::TopkMergePlan two = ops::plan_topk_merge(q4, 5);
  ASSERT_EQ(two.launches, 2);
  EXPECT_EQ(std::string(two.launch[0].kernel), "linear_topk_merge_kernel<false>");
  EXPECT_EQ(two.launch[0].grid, (ops::LaunchDim{256, 5, 1}));
  EXPECT_EQ(std::string(two.launch[1].kernel), "linear_topk_merge_kernel<true>");
  EXPECT_EQ(two.launch[1].grid, (ops::LaunchDim{8, 5, 1}));
  EXPECT_EQ(two.launch[1].block.x, 256u);

  const ops::TopkGroupCounts q8 = ops::topk_group_counts(248320, 64);  // 3880 -> 122 -> 4
  EXPECT_EQ(q8.level2_groups, 4);
  const ops::TopkGroupCounts small = ops::topk_group_counts(1000, 64);  // 16 -> 1
  EXPECT_EQ(small.level1_groups, 1);
  EXPECT_EQ(small.level2_groups, 0);
  const ops::TopkMergePlan one = ops::plan_topk_merge(small, 3);
  ASSERT_EQ(one.launches, 1);
  EXPECT_EQ(std::string(one.launch[0].kernel), "linear_topk_merge_kernel<true>");
  EXPECT_EQ(one.launch[0].grid, (ops::LaunchDim{1, 3, 1}));
}

TEST_F(LinearTopkPlan, WorkspaceCoversEveryChunkOfTheInterval) {
  // 16 columns of the optimized head: 8192, 256 and 8 groups of 16 keys per
  // column, then the counters.
  EXPECT_EQ(ops::linear_topk_workspace(QType::Q4_G64_FP16, 131072, 5120, 16, 16),
            16u * 8192 * 16 * 8 + 16u * 256 * 16 * 8 + 16u * 8 * 16 * 8 + 256);
  EXPECT_EQ(ops::linear_topk_workspace(QType::Q4_G64_FP16, 131072, 5120, 1, 1),
            1048576u + 32768 + 1024 + 256);
  for (QType q : {QType::Q8_G32_FP16, QType::FP8}) {
    const auto at = [q](int lo, int hi) { return ops::linear_topk_workspace(q, 248320, 5120, lo, hi); };
    // 129 columns run as chunks of 128 and 1.
    EXPECT_EQ(at(129, 129), std::max(at(128, 128), at(1, 1)));
    EXPECT_EQ(at(1, 1000), at(1, 128));
    EXPECT_EQ(at(200, 200), std::max(at(128, 128), at(72, 72)));
    // 130..131 gives remainders 2 and 3 only.
    EXPECT_EQ(at(130, 131), std::max({at(128, 128), at(2, 2), at(3, 3)}));
    EXPECT_EQ(at(64, 64) % 256, 0u);
  }
  const auto message = [](auto call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no throw");
  };
  EXPECT_EQ(message([] { ops::linear_topk_workspace(QType::Q8_G32_FP16, 248320, 5120, 0, 4); }),
            "linear_topk workspace: invalid column interval");
  EXPECT_EQ(message([] { ops::linear_topk_workspace(QType::Q8_G32_FP16, 248320, 5120, 5, 4); }),
            "linear_topk workspace: invalid column interval");
  // The profile is resolved first.
  EXPECT_EQ(message([] { ops::linear_topk_workspace(QType::Q6_G64_FP16, 248320, 5120, 0, 4); }),
            "linear_topk: unsupported head profile");
}

TEST_F(LinearTopkPlan, ExactAdmissionTakesOnlyTheTabledHeads) {
  EXPECT_EQ(ops::resolve_topk_head(QType::Q8_G32_FP16, 300, 64).profile, TopkHeadProfile::Q8Full);
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  EXPECT_THROW(ops::resolve_topk_head(QType::Q8_G32_FP16, 300, 64), std::invalid_argument);
  EXPECT_THROW(ops::resolve_topk_head(QType::Q4_G64_FP16, 248320, 5120), std::invalid_argument);
  EXPECT_THROW(ops::resolve_topk_head(QType::FP8, 131072, 5120), std::invalid_argument);
  // A BF16 head has no kernel unit at any size.
  EXPECT_THROW(ops::resolve_topk_head(QType::BF16, 248320, 5120), std::invalid_argument);
  EXPECT_EQ(head_of(TopkHeadProfile::Fp8Full).profile, TopkHeadProfile::Fp8Full);
  EXPECT_EQ(head_of(TopkHeadProfile::Q4Optimized).rows, 131072);
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  EXPECT_EQ(ops::resolve_topk_head(QType::BF16, 300, 64).profile, TopkHeadProfile::Bf16Full);
  EXPECT_THROW(ops::resolve_topk_head(QType::Q5_G64_FP16, 300, 64), std::invalid_argument);
  EXPECT_THROW(ops::resolve_topk_head(QType::Q8_G32_FP16, 0, 64), std::invalid_argument);
}

}  // namespace
