// FP8 GEMV launch plan: checks in order (operands, static K, then the GEMV
// rule) and the grid.
#include "ops/linear/fp8/fp8_template_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

constexpr Fp8LaunchShape kGemv =
    Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 2>, 6144, 0, false>::shape();

TEST(Fp8TemplatePlan, GemvChecksInOrderAndGrid) {
  struct Case {
    Fp8A16Operands o;
    std::string message;
  } cases[] = {
      {{0x1000, 0x2000, 0x3002, 5120, 6144, 1}, ""},
      {{0x1000, 0x2000, 0x3002, 5120, 6144, 2}, "FP8 GEMV requires T=1 and complete row/K tiles"},
      {{0x1000, 0x2000, 0x3002, 5128, 6144, 1}, "FP8 GEMV requires T=1 and complete row/K tiles"},
      {{0x1000, 0x2000, 0x3002, 5120, 5120, 2}, "FP8 template static K does not match operands"},
      {{0x1000, 0x2000, 0x3001, 5120, 6144, 1}, "FP8 templates require positive N/K/T and aligned operands"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { check_fp8_gemv(kGemv, c.o); }), c.message) << c.o.rows;
  const KernelLaunch l = plan_fp8_gemv(kGemv, {0x1000, 0x2000, 0x3002, 5120, 6144, 1});
  EXPECT_EQ(l.grid, (LaunchDim{320, 1, 1}));
  EXPECT_EQ(l.block.x, 256u);
  EXPECT_EQ(l.dynamic_shared_bytes, 0u);
}

// Sliced-K storage beyond 48 KiB is dynamic shared memory raised once per
// variant (a static array of that size could not be built).
TEST(Fp8TemplatePlan, SlicedKSharedMemoryAndChecks) {
  constexpr Fp8LaunchShape small =
      Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<8, 8, 2, 0, 1, 1, 2>, 6144, 0, false>::shape();
  constexpr Fp8LaunchShape large =
      Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<8, 32, 1, 0, 1, 1, 2>, 5120, 0, false>::shape();
  EXPECT_EQ(small.shared_bytes, 32768u);
  EXPECT_EQ(large.shared_bytes, 81920u);
  const KernelLaunch s = plan_fp8_sliced_k_slice(small, {0x1000, 0x2000, 0x3002, 5120, 6144, 20}, 20);
  EXPECT_EQ(s.grid, (LaunchDim{320, 3, 1}));
  EXPECT_EQ(s.block.x, 256u);
  EXPECT_FALSE(s.raises_shared_limit);
  EXPECT_EQ(s.dynamic_shared_bytes, 0u);
  const KernelLaunch l = plan_fp8_sliced_k_slice(large, {0x1000, 0x2000, 0x3002, 16384, 5120, 64}, 64);
  EXPECT_TRUE(l.raises_shared_limit);
  EXPECT_EQ(l.dynamic_shared_bytes, 81920u);
  EXPECT_EQ(refusal([&] { check_fp8_sliced_k(small, {0x1000, 0x2000, 0x3002, 5104, 6144, 20}); }), "");
  EXPECT_EQ(refusal([&] {
              check_fp8_sliced_k(small, {0x1000, 0x2000, 0x3002, 5112, 6144, 20});
            }),
            "FP8 sliced-K requires complete row/K tiles and matching tokens");
  EXPECT_EQ(refusal([&] {
              check_fp8_sliced_k(small, {0x1000, 0x2000, 0x3002, 5120, 5120, 20});
            }),
            "FP8 template static K does not match operands");
}

}  // namespace
}  // namespace ops::detail
