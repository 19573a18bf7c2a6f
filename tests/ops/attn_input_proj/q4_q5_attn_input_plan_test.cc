// The paired Q4/Q5 attention input: schedules at every band edge, the
// small-T kernel of each parent by T, the grouped MMA tiles, the job views
// of a parent, and the refusals.
#include "ops/attn_input_proj/q4_q5/q4_q5_attn_input_plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/attn_input_proj/q4_q5/rowsplit_grouped_mma.h"
#include "ops/linear/linear_test_support.h"

namespace {

using ops::detail::plan_q4q5_attn_input;
using ops::detail::Q4Q5SmallTKernel;
using ops::detail::RowSplitGroupedTile;

// Schedule numbers are identifiers and not an order of size: 129 to 192 tokens take schedule 5,
// then everything from 193 up returns to schedule 4.
TEST(Q4Q5AttnInputPlan, SchedulesAtEveryBandEdge) {
  struct Case {
    int t, schedule;
  };
  for (const Case& c : {Case{1, 0}, Case{12, 0}, Case{13, 1}, Case{32, 1}, Case{33, 2}, Case{64, 2},
                        Case{65, 3}, Case{104, 3}, Case{105, 4}, Case{128, 4}, Case{129, 5}, Case{192, 5},
                        Case{193, 4}, Case{std::numeric_limits<int>::max(), 4}}) {
    EXPECT_EQ(plan_q4q5_attn_input({5120, 6144, 1024, 5120, c.t}), c.schedule) << "T " << c.t;
  }
  // Each refused problem departs from the admitted {5120, 6144, 1024, 5120, T} in one value, the
  // first by having zero tokens, so a refusal can be traced to that value alone.
  for (const ops::detail::Q4Q5AttnInputProblem& p :
       {ops::detail::Q4Q5AttnInputProblem{5120, 6144, 1024, 5120, 0},
        {4096, 6144, 1024, 5120, 1},
        {5120, 6144, 1024, 4096, 1},
        {5120, 4096, 1024, 5120, 1},
        {5120, 6144, 512, 5120, 1}}) {
    EXPECT_EQ(linear_test::message_of([&] { plan_q4q5_attn_input(p); }),
              "Q4/Q5 attention input: exact problem or column count is not admitted");
  }
}

TEST(Q4Q5AttnInputPlan, GroupedSchedulesAndTiles) {
  struct Case {
    int schedule;
    RowSplitGroupedTile tile;
    bool per_parent;
    int row_tile, token_tile, threads;
  };
  // The tile fixes the block shape, while per_parent is a property of the schedule. Schedules 2, 3
  // and 5 all have 32 x 64 tiles but map to different tile enumerators, so the dimensions alone do
  // not identify a tile.
  for (const Case& c : {Case{1, RowSplitGroupedTile::T32, false, 32, 32, 128},
                        Case{2, RowSplitGroupedTile::T64S3, false, 32, 64, 256},
                        Case{3, RowSplitGroupedTile::T64W32, true, 32, 64, 128},
                        Case{4, RowSplitGroupedTile::T128, false, 64, 128, 256},
                        Case{5, RowSplitGroupedTile::T64S4, true, 32, 64, 256}}) {
    const auto s = ops::detail::q4q5_attn_grouped_schedule(c.schedule);
    EXPECT_EQ(s.tile, c.tile) << c.schedule;
    EXPECT_EQ(s.per_parent, c.per_parent) << c.schedule;
    const auto& config = ops::detail::rowsplit_grouped_config(s.tile);
    EXPECT_EQ(config.row_tile, c.row_tile);
    EXPECT_EQ(config.token_tile, c.token_tile);
    EXPECT_EQ(config.threads(), c.threads);
  }
  // Schedule 0 is a valid planner result, for T 1 to 12, but has no grouped tile: those counts
  // belong to the small-T plan. Callers must branch on it before asking for a grouped schedule.
  for (const int schedule : {0, 6}) {
    EXPECT_EQ(linear_test::message_of([&] { ops::detail::q4q5_attn_grouped_schedule(schedule); }),
              "Q4/Q5 attention input: unknown schedule");
  }
}

// The two parents change kernels at different counts: Q4 leaves Simt4 for the sliced-K kernels at
// T 7, while Q5 leaves its direct kernels for Simt4 at T 10. At T 8 the pair is therefore
// Q4SlicedK8 with Q5Direct8.
TEST(Q4Q5AttnInputPlan, SmallTKernelsOfEachParent) {
  using K = Q4Q5SmallTKernel;
  struct Case {
    int t;
    K q4, q5;
  };
  // The sliced-K and the Q5 direct SIMT are compiled for each exact T.
  for (const Case& c :
       {Case{1, K::Q4Gemv, K::Q5Gemv}, Case{2, K::Q4Simt4, K::Q5Direct2}, Case{4, K::Q4Simt4, K::Q5Direct4},
        Case{5, K::Q4Simt4, K::Q5Direct5}, Case{6, K::Q4Simt4, K::Q5Direct6},
        Case{7, K::Q4SlicedK7, K::Q5Direct7}, Case{8, K::Q4SlicedK8, K::Q5Direct8},
        Case{9, K::Q4SlicedK9, K::Q5Direct9}, Case{10, K::Q4SlicedK10, K::Q5Simt4},
        Case{11, K::Q4SlicedK11, K::Q5Simt4}, Case{12, K::Q4SlicedK12, K::Q5Simt4}}) {
    const auto plan = ops::detail::plan_q4q5_attn_small_t(c.t);
    EXPECT_EQ(plan.q4, c.q4) << "T " << c.t;
    EXPECT_EQ(plan.q5, c.q5) << "T " << c.t;
    EXPECT_FALSE(plan.q5_first);
  }
  // The upper limit has to meet the planner's first edge: T 12 is the last count of schedule 0 and
  // T 13 is already grouped.
  for (const int t : {0, 13}) {
    EXPECT_EQ(linear_test::message_of([&] { ops::detail::plan_q4q5_attn_small_t(t); }),
              "attention Q4 split-output requires T in [1,12]");
  }
}

TEST(Q4Q5AttnInputPlan, JobViewsAdvanceEveryPlaneByWholeRows) {
  // A parent of 7168 rows, seen from row 6144 for 1024 rows, is its last segment. The addresses
  // are made up, so building a job may only do arithmetic on them and must not read through them.
  drelix::Weight q5;
  q5.qtype = drelix::QType::Q5_G64_FP16;
  q5.padded_shape = {7168, 5120, 1, 1};
  q5.qdata = 0x100000;
  q5.high = 0x900000;
  q5.scales = 0xf00000;
  const drelix::Tensor out(0x7000000, drelix::DType::BF16, {1024, 3, 1, 1});
  const auto job = ops::detail::rowsplit_grouped_job(q5, 6144, 1024, out, 4096);
  // 5120 columns make 80 groups of 64 per row. Each group takes 32 bytes of 4-bit codes, 8 bytes
  // of high bits and 2 bytes of FP16 scale, so the codes advance by 6144 * 80 * 32 = 0xf00000
  // bytes.
  EXPECT_EQ(job.codes, 0x100000u + 6144u * 80 * 32);
  EXPECT_EQ(job.high, 0x900000u + 6144u * 80 * 8);
  EXPECT_EQ(job.scales, 0xf00000u + 6144u * 80 * 2);
  // The output address stays at the tensor's start; the row offset 4096 travels separately in
  // out_row_offset.
  EXPECT_EQ(job.out, 0x7000000u);
  EXPECT_EQ(job.rows, 1024);
  EXPECT_EQ(job.out_stride, 1024);
  EXPECT_EQ(job.out_row_offset, 4096);
  EXPECT_EQ(job.q5, 1);
  // The copy keeps the nonzero high address on purpose: the job has to take its format from qtype
  // and clear the high plane itself.
  drelix::Weight q4 = q5;
  q4.qtype = drelix::QType::Q4_G64_FP16;
  const auto q4_job = ops::detail::rowsplit_grouped_job(q4, 6144, 1024, out);
  EXPECT_EQ(q4_job.high, 0u);
  EXPECT_EQ(q4_job.q5, 0);
  // Four jobs q, k, gate, v at 32 rows per block: 192 + 32 + 192 + 32.
  ops::detail::RowSplitGroupedMmaJobs jobs{{job, job, job, job}};
  // With T128 the row tile is 64, so the same four jobs need 96 + 16 + 96 + 16 = 224 blocks.
  jobs.job[0].rows = jobs.job[2].rows = 6144;
  EXPECT_EQ(ops::detail::rowsplit_grouped_row_blocks(jobs, RowSplitGroupedTile::T32), 448);
  EXPECT_EQ(ops::detail::rowsplit_grouped_row_blocks(jobs, RowSplitGroupedTile::T128), 224);
  // Emptied jobs add no blocks, which leaves 192 + 32 = 224 at 32 rows per block.
  jobs.job[2] = jobs.job[3] = {};
  EXPECT_EQ(ops::detail::rowsplit_grouped_row_blocks(jobs, RowSplitGroupedTile::T64W32), 224);
}

}  // namespace
