// Route, row slices, split counts, split capacity, INT8 tile choice, launch
// plans and workspace sizes of causal attention: pure host planning.
#include "ops/softmax_attention/causal_attention_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/arena.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"

namespace ops {
namespace {

// The values must stay consecutive and in this order: the capacity test loops from the first to
// the last and selects the first two with a less-or-equal comparison.
constexpr std::uint8_t kBf16 = 0, kInt8 = 1, kFp8 = 2, kNvfp4 = 3, kK8v4 = 4;
using Route = CausalAttentionRoute;

// The cases come in pairs on both sides of a threshold: bf16 with 24 heads and T 4 changes from
// the prompt to the small-T route between 128 and 129, and T 9 changes to split rows between 640
// and 641. One small-T launch takes up to 8 rows with 24 heads and 6 with 16 heads. With B above 1
// the prompt route is not an option for these sizes: T 9 with B 2 is split even at an upper bound
// of 1.
TEST(CausalAttentionPlanTest, RouteFollowsHeadsRowsBatchAndEnvelope) {
  struct Case {
    int hq, t, b;
    std::uint8_t kind;
    std::uint32_t hi;
    Route route;
  } cases[] = {
      {24, 4, 1, kBf16, 128, Route::Prompt},     {24, 4, 1, kBf16, 129, Route::SmallT},
      {24, 8, 1, kInt8, 1, Route::SmallT},       {24, 5, 1, kFp8, 128, Route::Prompt},
      {24, 9, 1, kBf16, 640, Route::Prompt},     {24, 9, 1, kBf16, 641, Route::SplitRows},
      {24, 9, 2, kBf16, 1, Route::SplitRows},    {24, 8, 3, kBf16, 1, Route::SmallT},
      {24, 17, 1, kBf16, 100000, Route::Prompt}, {16, 6, 8, kInt8, 100000, Route::SmallT},
      {16, 7, 1, kBf16, 512, Route::Prompt},     {16, 7, 1, kBf16, 513, Route::SplitRows},
      {16, 13, 1, kInt8, 1024, Route::Prompt},   {16, 13, 1, kInt8, 1025, Route::SplitRows},
      {16, 7, 2, kBf16, 1, Route::SplitRows},    {16, 1000, 1, kBf16, 262144, Route::Prompt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_causal_attention_route(c.hq, c.t, c.b, c.kind, {1, c.hi}), c.route)
        << c.hq << " heads, T " << c.t << ", B " << c.b << ", kind " << int(c.kind) << ", hi " << c.hi;
  }
}

// Slices are not always filled greedily. For 24 heads and bf16, T 9 becomes 5 and 4, while T 13
// becomes 8 and 5. For int8, T 9 is 8 and 1 up to 4096 keys and 5 and 4 from 4097 on.
TEST(CausalAttentionPlanTest, RowSlicesFollowHeadsTypeAndEnvelope) {
  struct Case {
    int hq, t, b;
    std::uint8_t kind;
    std::uint32_t hi;
    std::vector<int> rows;
  } cases[] = {
      {16, 7, 1, kBf16, 600, {6, 1}},      {16, 13, 1, kInt8, 2000, {6, 6, 1}},
      {16, 16, 1, kBf16, 2000, {6, 6, 4}}, {24, 9, 1, kBf16, 1000, {5, 4}},
      {24, 11, 1, kBf16, 1000, {6, 5}},    {24, 13, 1, kBf16, 1000, {8, 5}},
      {24, 9, 1, kInt8, 4096, {8, 1}},     {24, 9, 1, kInt8, 4097, {5, 4}},
      {24, 11, 1, kInt8, 5000, {8, 3}},    {24, 10, 2, kBf16, 1000, {8, 2}},
  };
  for (const Case& c : cases) {
    const CausalAttentionRowSlices s = causal_attention_row_slices(c.hq, c.t, c.b, c.kind, c.hi);
    std::vector<int> rows;
    int next = 0;
    for (int i = 0; i < s.count; ++i) {
      // Each slice must begin where the one before ended, so the slices are ordered and leave no
      // row out or covered twice.
      EXPECT_EQ(s.begin[i], next);
      next += s.rows[i];
      rows.push_back(s.rows[i]);
    }
    EXPECT_EQ(rows, c.rows) << c.hq << " heads, T " << c.t << ", kind " << int(c.kind) << ", hi " << c.hi;
  }
}

// With 16 heads the shorter contexts get one split per 32 keys, rounded up and not below 8: 256
// keys give 8 and 257 give 9. With 24 heads it is one per 64 keys, so 257 gives 5. Int8 with 5 or
// 6 rows uses half the span: 300 keys on 16 heads give 19. A context of 0 gives the largest count,
// 170. The fp8 exception applies to one row only: 85 splits at 8199 keys, but 65 for two rows.
TEST(CausalAttentionPlanTest, SplitCountsGrowWithContextAndHonourTheTypeExceptions) {
  struct Case {
    int hq;
    std::int64_t l;
    int rows;
    std::uint8_t kind;
    int count;
  } cases[] = {
      {16, 1, 1, kBf16, 8},       {16, 256, 1, kBf16, 8},     {16, 257, 1, kBf16, 9},
      {16, 4096, 1, kBf16, 128},  {16, 8198, 1, kBf16, 129},  {16, 30961, 1, kBf16, 130},
      {16, 31201, 1, kBf16, 131}, {16, 40561, 1, kBf16, 170}, {16, 0, 1, kBf16, 170},
      {24, 257, 1, kBf16, 5},     {24, 8198, 1, kBf16, 65},   {24, 40561, 1, kBf16, 85},
      {16, 160, 6, kInt8, 10},    {16, 160, 6, kBf16, 8},     {16, 300, 5, kInt8, 19},
      {24, 300, 5, kInt8, 10},    {24, 8198, 6, kInt8, 42},   {24, 8199, 1, kFp8, 85},
      {24, 8199, 2, kFp8, 65},    {24, 8199, 1, kNvfp4, 65},  {24, 8199, 1, kK8v4, 65},
      {24, 8198, 1, kK8v4, 65},   {16, 8199, 1, kNvfp4, 129}, {24, 8199, 1, kBf16, 65},
  };
  for (const Case& c : cases) {
    // The head count is a template argument, so the run-time value has to choose between the two
    // instantiations.
    const int got = c.hq == 16 ? causal_small_t_split_count<16>(c.l, c.rows, c.kind)
                               : causal_small_t_split_count<24>(c.l, c.rows, c.kind);
    EXPECT_EQ(got, c.count) << c.hq << " heads, L " << c.l << ", rows " << c.rows << ", kind " << int(c.kind);
  }
  // The device rule: L 4096 / 4097 halve the active count; capped by S.
  EXPECT_EQ(causal_small_t_active_splits(16, false, 4096, 1, 200), 128);
  // Past 4096 keys a split spans 64 keys in place of 32, so 4097 needs 65 where 4096 needed 128.
  // The count is therefore not monotone in the context.
  EXPECT_EQ(causal_small_t_active_splits(16, false, 4097, 1, 200), 65);
  EXPECT_EQ(causal_small_t_active_splits(24, false, 4097, 1, 200), 33);
  EXPECT_EQ(causal_small_t_active_splits(16, true, 300, 5, 200), 19);
  EXPECT_EQ(causal_small_t_active_splits(16, false, 300, 5, 12), 10);
  // Int8 would ask for 19 splits here, but only 12 slots exist, so the cap decides. Without int8
  // the same context asks for 10 and stays below it.
  EXPECT_EQ(causal_small_t_active_splits(16, true, 300, 5, 12), 12);
  EXPECT_EQ(causal_small_t_active_splits(24, false, 0, 1, 7), 7);
}

// The capacity of an envelope [1, hi] holds the split count the kernels ask
// for at every context L <= hi (the largest over 1..hi, exceptions and band
// drops included), for every element type, geometry and row count. The
// exception is the nvfp4 and k8v4 kernels' 85 splits for one 24-head row past
// 8198 keys: their capacity holds the general count there, and the kernels
// use every slot of it.
TEST(CausalAttentionPlanTest, CapacityHoldsEveryCountTheKernelsAskFor) {
  for (const int hq : {16, 24}) {
    for (std::uint8_t kind = kBf16; kind <= kK8v4; ++kind) {
      // 16 heads take at most 6 rows, so the last entry repeats 6 for them and reaches 8 only with
      // 24 heads.
      for (const int rows : {1, 2, 5, 6, hq == 24 ? 8 : 6}) {
        const bool clamped = (kind == kNvfp4 || kind == kK8v4) && hq == 24 && rows == 1;
        int largest = 0;
        for (std::int64_t l = 1; l <= 42000; ++l) {
          // Selects the rule that the capacity has to satisfy: the general one for bf16 and int8
          // and for the clamped case past 8198 keys, the quantized one otherwise. The slot limit
          // of 1000 is far above any count, so the demand is seen uncapped.
          const int asked = kind <= kInt8 || (clamped && l > 8198)
                                ? causal_small_t_active_splits(hq, kind == kInt8, l, rows, 1000)
                                : detail::causal_small_t_quantized_active_splits(hq, l, rows, 1000);
          // A running maximum is needed because the count drops at some contexts, such as 4097. A
          // capacity for [1, l] must still hold the higher counts of shorter contexts.
          largest = std::max(largest, asked);
          // The capacity is checked only at every 97th context and at three extra ones, but the
          // maximum above has already been updated for each context, so skipped ones still count.
          if (l % 97 != 0 && l != 4097 && l != 8199 && l != 16391) continue;
          const int s =
              causal_attention_split_capacity(hq, rows, kind, {1, static_cast<std::uint32_t>(l)}, 1);
          ASSERT_GE(s, largest) << hq << " heads, kind " << int(kind) << ", rows " << rows << ", L " << l;
          // The upper limit is 170 splits for 16 heads and 85 for 24.
          ASSERT_LE(s, 85 * (hq == 16 ? 2 : 1));
          if (clamped && l > 8198) {
            ASSERT_EQ(detail::causal_small_t_quantized_active_splits(hq, l, rows, s), s) << "L " << l;
          }
        }
      }
    }
  }
  struct Case {
    std::uint8_t kind;
    std::uint32_t hi;
    int s, active;
  } cases[] = {
      {kFp8, 8199, 85, 85},   {kNvfp4, 8199, 65, 65},   {kK8v4, 8199, 65, 65},
      {kNvfp4, 8198, 65, 65}, {kK8v4, 40561, 85, 85},   {kNvfp4, 20000, 65, 65},
  };
  // At 8199 keys fp8 gets 85 slots while nvfp4 and k8v4 get 65. At 40561 keys the general count
  // has itself grown to 85, so k8v4 holds the full number there.
  for (const Case& c : cases) {
    const int s = causal_attention_split_capacity(24, 1, c.kind, {1, c.hi}, 1);
    EXPECT_EQ(s, c.s) << "kind " << int(c.kind) << ", hi " << c.hi;
    EXPECT_EQ(detail::causal_small_t_quantized_active_splits(24, c.hi, 1, s), c.active)
        << "kind " << int(c.kind) << ", hi " << c.hi;
  }
}

TEST(CausalAttentionPlanTest, SplitRangesCoverTheContextWithoutOverlap) {
  struct Case {
    std::int64_t l;
    int active, tile;
    std::vector<std::pair<std::int64_t, std::int64_t>> first_ranges;
  } cases[] = {
      {100, 8, 32, {{0, 13}, {13, 26}}}, {300, 10, 32, {{0, 32}, {32, 64}}},   {9, 8, 32, {{0, 2}, {2, 4}}},
      {40, 4, 32, {{0, 10}, {10, 20}}},  {5000, 79, 32, {{0, 64}, {64, 128}}},
  };
  for (const Case& c : cases) {
    std::int64_t covered = 0;
    // Slot width is the context over the active count, rounded up: 100 keys over 8 slots give 13.
    // For long contexts it is also a multiple of the tile: 5000 over 79 gives 64.
    for (int s = 0; s < c.active; ++s) {
      const CausalSplitRange r = causal_small_t_split_range(c.l, c.active, c.tile, s);
      if (s < 2) {
        EXPECT_EQ(std::make_pair(r.begin, r.end), c.first_ranges[s]) << "L " << c.l;
      }
      // Rounding up can leave trailing slots empty. Nine keys over 8 slots have width 2, so slots
      // 0 to 4 cover everything and slots 5 to 7 have nothing to read.
      if (r.begin >= r.end) continue;
      // Requiring each non-empty range to begin at the end of the last one excludes both gaps and
      // overlaps; the check after the loop adds that the final key is reached.
      EXPECT_EQ(r.begin, covered) << "L " << c.l << " slot " << s;
      covered = r.end;
    }
    EXPECT_EQ(covered, c.l);
  }
  // L 5000, 79 splits: slot 78 holds 4992..4999.
  const CausalSplitRange last = causal_small_t_split_range(5000, 79, 32, 78);
  EXPECT_EQ(last.begin, 4992);
  EXPECT_EQ(last.end, 5000);
}

// The capacity depends on the batch as well as on the context: with 24 heads and bf16, an upper
// bound of 4096 gives 20 slots for 8 rows with B 2 and for one row with B 4. For int8 with 5 rows
// on 16 heads, [200, 512] gives 512 / 16 = 32.
TEST(CausalAttentionPlanTest, SplitCapacityCoversTheEnvelopeAndCapsBatches) {
  struct Case {
    int hq, rows;
    std::uint8_t kind;
    std::uint32_t lo, hi;
    int b, s;
  } cases[] = {
      {24, 1, kFp8, 1, 8199, 1, 85},   {24, 8, kBf16, 1, 4096, 2, 20}, {24, 8, kBf16, 1, 262144, 8, 67},
      {16, 6, kInt8, 1, 160, 1, 10},   {24, 1, kBf16, 1, 4096, 4, 20}, {16, 1, kBf16, 1, 4096, 1, 128},
      {16, 6, kInt8, 1, 2048, 1, 64},  {24, 1, kBf16, 1, 129, 1, 4},   {16, 5, kInt8, 200, 512, 1, 32},
      {24, 3, kNvfp4, 1, 4096, 3, 27},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(causal_attention_split_capacity(c.hq, c.rows, c.kind, {c.lo, c.hi}, c.b), c.s)
        << c.hq << " heads, rows " << c.rows << ", kind " << int(c.kind) << ", [" << c.lo << ", " << c.hi
        << "], B " << c.b;
  }
  struct Bad {
    int hq, rows;
    std::uint8_t kind;
    std::uint32_t lo, hi;
    const char* message;
  } bad[] = {
      {16, 7, kBf16, 1, 10, "causal_softmax_attention split capacity: invalid profile"},
      {24, 9, kBf16, 1, 10, "causal_softmax_attention split capacity: invalid profile"},
      {24, 0, kBf16, 1, 10, "causal_softmax_attention split capacity: invalid profile"},
      {24, 1, kBf16, 0, 10, "causal_softmax_attention split capacity: invalid profile"},
      {24, 1, kBf16, 11, 10, "causal_softmax_attention split capacity: invalid profile"},
      {24, 1, 5, 1, 10, "unsupported paged KV-cache storage geometry"},
      {32, 1, kBf16, 1, 10, "causal_softmax_attention split capacity: unsupported head geometry"},
  };
  for (const Bad& c : bad) {
    // A call that returns is recorded as a failure, and an exception of another type is not caught
    // here, so it fails the test too.
    try {
      causal_attention_split_capacity(c.hq, c.rows, c.kind, {c.lo, c.hi}, 1);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Pairs such as 128 and 129, or 512 and 513, pin each threshold from both sides. The choice does
// not move in one direction: for 24 heads and 5 rows the first value goes 16, 32, 16, 8 as the
// context grows.
TEST(CausalAttentionPlanTest, Int8TileFollowsRowsAndMaxContext) {
  struct Case {
    int hq, rows;
    std::uint32_t hi;
    CausalInt8TileVariant variant;
  } cases[] = {
      {16, 3, 100000, {8, 2, 32}}, {24, 4, 1029, {16, 1, 32}}, {24, 4, 1030, {8, 2, 32}},
      {24, 5, 128, {16, 1, 32}},   {24, 5, 129, {32, 1, 32}},  {24, 5, 512, {32, 1, 32}},
      {24, 5, 513, {16, 1, 32}},   {24, 5, 1030, {8, 2, 32}},  {16, 5, 1029, {24, 1, 32}},
      {16, 5, 4096, {12, 1, 32}},  {16, 5, 4097, {6, 2, 32}},  {24, 6, 128, {12, 1, 32}},
      {16, 6, 129, {24, 1, 32}},   {24, 8, 160, {24, 1, 32}},  {24, 7, 161, {12, 1, 32}},
      {24, 6, 2054, {12, 1, 32}},  {24, 6, 2055, {12, 1, 64}}, {16, 6, 8198, {12, 1, 64}},
      {24, 8, 8199, {6, 2, 32}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(causal_attention_small_t_i8_tile(c.hq, c.rows, c.hi), c.variant)
        << c.hq << " heads, rows " << c.rows << ", hi " << c.hi;
  }
}

TEST(CausalAttentionPlanTest, LaunchPlansSizeTheirGridsFromTheSplitCapacity) {
  drelix::Tensor valid;
  // A slice of a larger call: rows 6 to 11 of T 12, with B 3 and valid columns. That is what sets
  // the offset, limit and batch flags below.
  CausalAttentionRowRange rows{&valid, nullptr, 12, 6, 6, 3};
  const detail::CausalSmallTPlan i8 = detail::plan_causal_attention_small_t(24, kInt8, rows, {1, 3000});
  EXPECT_EQ(i8.splits, causal_attention_split_capacity(24, 6, kInt8, {1, 3000}, 3));
  // The partial grid is KV heads by splits by batch rows. The reduce grid below has 6 rows x 3
  // batch rows = 18 in its last dimension.
  EXPECT_EQ(i8.partial.grid, (LaunchDim{4, static_cast<std::uint32_t>(i8.splits), 3}));
  EXPECT_EQ(i8.partial.block.x, 384u);
  EXPECT_EQ(i8.kv_tile, 64);
  EXPECT_EQ(i8.partial.dynamic_shared_bytes, 65536u);
  EXPECT_TRUE(i8.batched && i8.row_limit && i8.row_offset && i8.int8_kv);
  EXPECT_EQ(i8.reduce.grid, (LaunchDim{24, 1, 18}));

  // The opposite case: one whole row, no batch and no valid columns, so all the optional flags
  // must be off.
  CausalAttentionRowRange one{nullptr, nullptr, 1, 0, 1, 1};
  const detail::CausalSmallTPlan bf = detail::plan_causal_attention_small_t(16, kBf16, one, {1, 4096});
  EXPECT_EQ(bf.partial.grid, (LaunchDim{2, 128, 1}));
  EXPECT_EQ(bf.partial.block.x, 64u);
  EXPECT_EQ(bf.reduce.grid, (LaunchDim{16, 4, 1}));
  EXPECT_FALSE(bf.batched || bf.row_limit || bf.row_offset || bf.int8_kv);

  const detail::CausalPromptPlan prompt = detail::plan_causal_attention_prompt(24, kInt8, 130, true, true);
  EXPECT_EQ(prompt.launch.grid, (LaunchDim{3, 24, 1}));
  EXPECT_EQ(prompt.launch.block.x, 512u);
  EXPECT_EQ(prompt.launch.dynamic_shared_bytes, 92672u);
  EXPECT_EQ(detail::plan_causal_attention_prompt(16, kBf16, 64, false, true).launch.dynamic_shared_bytes,
            98304u);
  // Valid columns were requested, but without the batch form the plan drops them.
  EXPECT_FALSE(detail::plan_causal_attention_prompt(16, kBf16, 64, false, true).has_valid_columns);
}

// The sizes can be traced by hand. Each head, row and split takes 256 + 2 four-byte values, 1032
// bytes: 16 heads x 128 splits x 1032 = 2113536. For 24 heads and 4 splits that is 99072, plus 128
// bytes of padding up to a 256-byte boundary, 99200. Intervals that need no split launch give 0.
TEST(CausalAttentionPlanTest, WorkspaceIsTheLargestPartialSetOfTheInterval) {
  struct Case {
    std::uint32_t hq, hkv;
    std::uint8_t kind;
    std::uint32_t hi;
    int b, t_lo, t_hi;
    std::uint64_t bytes;
  } cases[] = {
      {16, 2, kBf16, 4096, 1, 1, 1, 2113536},  {24, 4, kBf16, 128, 1, 1, 4, 0},
      {24, 4, kBf16, 129, 1, 1, 1, 99200},     {24, 4, kInt8, 5000, 1, 9, 9, 7925760},
      {24, 4, kInt8, 4096, 1, 9, 9, 12681216}, {16, 2, kBf16, 262144, 1, 1, 16, 16842240},
      {16, 2, kBf16, 4096, 1, 17, 100, 0},
  };
  // A lower envelope can need more memory: int8 with T 9 takes 12681216 bytes at 4096 but 7925760
  // at 5000, because the largest slice is 8 rows in the first case and 5 in the second.
  for (const Case& c : cases) {
    EXPECT_EQ(causal_softmax_attention_workspace({256, c.hq, c.hkv}, c.kind, {1, c.hi}, c.b, c.t_lo, c.t_hi),
              c.bytes)
        << c.hq << " heads, kind " << int(c.kind) << ", hi " << c.hi << ", T " << c.t_lo << ".." << c.t_hi;
  }
  struct Bad {
    AttentionHeadGeometry heads;
    std::uint8_t kind;
    CausalAttentionExecutionEnvelope env;
    int b, t_lo, t_hi;
    const char* message;
  } bad[] = {
      {{256, 16, 4},
       kBf16,
       {1, 10},
       1,
       1,
       1,
       "causal_softmax_attention workspace: unsupported head geometry"},
      {{256, 16, 2}, 5, {1, 10}, 1, 1, 1, "unsupported paged KV-cache storage geometry"},
      {{256, 16, 2},
       kBf16,
       {1, 10},
       2,
       1,
       17,
       "causal_softmax_attention workspace: invalid profile or interval"},
      {{256, 16, 2},
       kBf16,
       {1, 10},
       9,
       1,
       1,
       "causal_softmax_attention workspace: invalid profile or interval"},
      {{256, 16, 2},
       kBf16,
       {0, 10},
       1,
       1,
       1,
       "causal_softmax_attention workspace: invalid profile or interval"},
      {{256, 16, 2},
       kBf16,
       {1, 262145},
       1,
       1,
       1,
       "causal_softmax_attention workspace: invalid profile or interval"},
  };
  // The refused interval T 1 to 17 with B 2 matches the entry's own limit, which rejects T 17 for
  // that batch. The envelope is limited to 262144 here as well.
  for (const Bad& c : bad) {
    try {
      causal_softmax_attention_workspace(c.heads, c.kind, c.env, c.b, c.t_lo, c.t_hi);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CausalAttentionPlanTest, AnArenaOfExactlyTheWorkspaceHoldsThePartials) {
  // 16 heads, int8, [1, 2048], T 1..6: the largest set, carved from an arena
  // of exactly that size.
  const std::uint64_t bytes = causal_softmax_attention_workspace({256, 16, 2}, kInt8, {1, 2048}, 1, 1, 6);
  drelix::DeviceArena arena(bytes);
  for (int t = 1; t <= 6; ++t) {
    // The mark rewinds the arena at the end of each pass, so the peak becomes the largest single
    // set and not the sum of all six.
    const drelix::ArenaMark mark(&arena);
    const int s = causal_attention_split_capacity(16, t, kInt8, {1, 2048}, 1);
    const CausalAttentionPartials p = allocate_causal_attention_partials(arena, 16, t, s, 1);
    EXPECT_EQ(p.acc.ne[3], s);
    // The 256-byte alignment adds padding between the tensors, which the computed workspace has to
    // include.
    EXPECT_EQ(p.max.data % 256, 0u);
    EXPECT_EQ(p.sum.data % 256, 0u);
  }
  // Equality checks both sides: too small a size would have made an allocation fail, and too large
  // a one would leave the peak below it.
  EXPECT_EQ(arena.peak(), bytes);
}

}  // namespace
}  // namespace ops
