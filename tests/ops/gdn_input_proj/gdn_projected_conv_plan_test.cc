// The launch plan of gdn_projected_conv: the instance and launch shape of
// every registered geometry, and the refusal of the rest (under exact
// admission; structurally admitted geometries run the general shape on the
// host backend).
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"

#include <gtest/gtest.h>

#include "ops/linear/linear_test_support.h"

namespace {

using ops::detail::plan_gdn_projected_conv;

TEST(GdnProjectedConvPlan, InstancesAndLaunchShapes) {
  linear_test::ExactAdmission exact;
  struct Case {
    int c, q, k, v, w, b;
    int instance;
    ops::LaunchDim grid, block;
  };
  for (const Case& c : {
           Case{10240, 2048, 2048, 6144, 4, 1, 0, {64, 1, 1}, {160, 1, 1}},
           Case{10240, 2048, 2048, 6144, 4, 2, 1, {40, 2, 1}, {256, 1, 1}},
           Case{10240, 2048, 2048, 6144, 3, 1, 1, {40, 1, 1}, {256, 1, 1}},
           Case{10240, 2048, 2048, 6144, 40, 1, 1, {40, 1, 1}, {256, 1, 1}},
           Case{8192, 2048, 2048, 4096, 4, 1, 2, {32, 1, 1}, {256, 1, 1}},
           Case{8192, 2048, 2048, 4096, 16, 8, 2, {32, 8, 1}, {256, 1, 1}},
       }) {
    SCOPED_TRACE(std::to_string(c.c) + " W " + std::to_string(c.w) + " B " + std::to_string(c.b));
    const auto plan = plan_gdn_projected_conv(c.c, c.q, c.k, c.v, c.w, c.b);
    EXPECT_EQ(plan.instance, c.instance);
    EXPECT_EQ(plan.launch.grid, c.grid);
    EXPECT_EQ(plan.launch.block, c.block);
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, 0u);
  }
  for (const auto& bad : {std::array<int, 6>{8192, 2048, 2048, 6144, 4, 1},  // widths of another model
                          std::array<int, 6>{512, 128, 128, 256, 4, 1},      // the tiny model
                          std::array<int, 6>{8192, 2048, 2048, 4096, 0, 1}}) {
    EXPECT_EQ(linear_test::message_of(
                  [&] { plan_gdn_projected_conv(bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]); }),
              "GDN projected-conv received an unregistered geometry");
  }
}

TEST(GdnProjectedConvPlan, StructuralAdmissionRunsTheGeneralShape) {
  const auto plan = plan_gdn_projected_conv(512, 128, 128, 256, 4, 3);
  EXPECT_EQ(plan.instance, -1);
  EXPECT_EQ(plan.launch.grid, (ops::LaunchDim{2, 3, 1}));
  // Widths that do not add up to the channels are never admitted.
  EXPECT_EQ(linear_test::message_of([] { plan_gdn_projected_conv(512, 128, 128, 128, 4, 1); }),
            "GDN projected-conv received an unregistered geometry");
}

}  // namespace
