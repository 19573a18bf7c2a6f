// The paired Q4/Q5 GDN input units: the independent unit's kernels by T
// (the value/z parent first at T = 4), the grouped routes' tiles and the
// three job views, and the refusals.
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/linear/linear_test_support.h"

namespace {

using ops::detail::Q4Q5SmallTKernel;
using ops::detail::RowSplitGroupedTile;

TEST(Q4Q5GdnInputPlan, IndependentKernelsByT) {
  using K = Q4Q5SmallTKernel;
  struct Case {
    int t;
    K q4, q5;
    bool q5_first;
  };
  // Among these cases q5_first is set at T 4 alone. The two sides change kernel at different T: at
  // 11 and 12 Q4 still runs a sliced kernel while Q5 is already on Simt4, and from 13 both use
  // Simt8.
  for (const Case& c :
       {Case{1, K::Q4Gemv, K::Q5Gemv, false}, Case{2, K::Q4Simt4, K::Q5Direct2, false},
        Case{4, K::Q4Simt4, K::Q5Direct4, true}, Case{5, K::Q4Simt8, K::Q5Direct5, false},
        Case{6, K::Q4Simt8, K::Q5Direct6, false}, Case{7, K::Q4SlicedK7, K::Q5Direct7, false},
        Case{9, K::Q4SlicedK9, K::Q5Direct9, false}, Case{10, K::Q4SlicedK10, K::Q5Direct10, false},
        Case{11, K::Q4SlicedK11, K::Q5Simt4, false}, Case{12, K::Q4SlicedK12, K::Q5Simt4, false},
        Case{13, K::Q4Simt8, K::Q5Simt8, false}, Case{15, K::Q4Simt8, K::Q5Simt8, false}}) {
    const auto plan = ops::detail::plan_q4q5_gdn_independent(c.t);
    EXPECT_EQ(plan.q4, c.q4) << "T " << c.t;
    EXPECT_EQ(plan.q5, c.q5) << "T " << c.t;
    EXPECT_EQ(plan.q5_first, c.q5_first) << "T " << c.t;
  }
  // The two values just outside the range [1,15], one at each end.
  for (const int t : {0, 16}) {
    EXPECT_EQ(linear_test::message_of([&] { ops::detail::plan_q4q5_gdn_independent(t); }),
              "Q4/Q5 GDN independent launch requires T in [1,15]");
  }
}

TEST(Q4Q5GdnInputPlan, GroupedTilesAndJobs) {
  EXPECT_EQ(ops::detail::q4_q5_gdn_grouped_tile(1), RowSplitGroupedTile::T32);
  EXPECT_EQ(ops::detail::q4_q5_gdn_grouped_tile(2), RowSplitGroupedTile::T64S4);
  EXPECT_EQ(ops::detail::q4_q5_gdn_grouped_tile(3), RowSplitGroupedTile::T128B1);
  for (const int route : {0, 4}) {
    EXPECT_EQ(linear_test::message_of([&] { ops::detail::q4_q5_gdn_grouped_tile(route); }),
              "Q4/Q5 GDN input: grouped MMA schedule is unknown");
  }
  // These weights are descriptors over invented addresses. The planner only has to do arithmetic
  // on them, so each plane gets its own base and a wrong plane or offset shows in the result.
  drelix::Weight qk, vz;
  qk.qtype = drelix::QType::Q4_G64_FP16;
  qk.rows = 4096;
  qk.padded_shape = {4096, 5120, 1, 1};
  qk.qdata = 0x1000000;
  qk.scales = 0x2000000;
  vz = qk;
  vz.qtype = drelix::QType::Q5_G64_FP16;
  vz.rows = 12288;
  vz.qdata = 0x3000000;
  vz.high = 0x4000000;
  vz.scales = 0x5000000;
  const drelix::Tensor qkv(0x6000000, drelix::DType::BF16, {10240, 20, 1, 1});
  const drelix::Tensor z(0x7000000, drelix::DType::BF16, {6144, 20, 1, 1});
  const auto jobs = ops::detail::q4_q5_gdn_grouped_jobs(qk, vz, qkv, z);
  EXPECT_EQ(jobs.job[0].codes, 0x1000000u);
  EXPECT_EQ(jobs.job[0].rows, 4096);
  EXPECT_EQ(jobs.job[0].out_stride, 10240);
  EXPECT_EQ(jobs.job[0].q5, 0);
  // The 12288 value/z rows are split in half. The first 6144 land in qkv behind the 4096 rows of
  // job 0, which fills its 10240 channels (4096 + 6144).
  EXPECT_EQ(jobs.job[1].codes, 0x3000000u);
  EXPECT_EQ(jobs.job[1].rows, 6144);
  EXPECT_EQ(jobs.job[1].out, 0x6000000u);
  EXPECT_EQ(jobs.job[1].out_row_offset, 4096);
  EXPECT_EQ(jobs.job[1].q5, 1);
  // The z job starts 6144 rows into the same weight. A row of 5120 columns has 80 groups of 64,
  // and each group takes 32 bytes of codes, 8 bytes of high bits and 2 bytes of scale. The codes
  // therefore start 6144 * 80 * 32 = 0xF00000 bytes in, at 0x3F00000.
  EXPECT_EQ(jobs.job[2].codes, 0x3000000u + 6144u * 80 * 32);
  EXPECT_EQ(jobs.job[2].high, 0x4000000u + 6144u * 80 * 8);
  EXPECT_EQ(jobs.job[2].scales, 0x5000000u + 6144u * 80 * 2);
  EXPECT_EQ(jobs.job[2].out, 0x7000000u);
  EXPECT_EQ(jobs.job[2].out_stride, 6144);
  EXPECT_EQ(jobs.job[2].out_row_offset, 0);
  // The fourth job slot stays empty, marked by zero rows.
  EXPECT_EQ(jobs.job[3].rows, 0);
  // The three jobs hold 4096 + 6144 + 6144 = 16384 rows, so 512 blocks means 32 rows per block and
  // 256 blocks means 64.
  EXPECT_EQ(ops::detail::rowsplit_grouped_row_blocks(jobs, RowSplitGroupedTile::T32), 512);
  EXPECT_EQ(ops::detail::rowsplit_grouped_row_blocks(jobs, RowSplitGroupedTile::T128), 256);
}

}  // namespace
