// FP8 launch plans: checks in order (operands, static K, then each kind's
// tile rule) with the family's messages, grids, shared memory and its raise,
// variant choice and token slicing.
#include "ops/linear/fp8/fp8_template_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

// This shape is fixed at compile time to K = 6144. The GEMV test below uses it with 5120 rows,
// which it turns into 320 blocks, so one block covers 16 rows.
constexpr Fp8LaunchShape kGemv =
    Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 2>, 6144, 0, false>::shape();

// Each refused row differs from the accepted first one by as little as possible, which ties the
// message to one rule. 5128 rows are 320.5 blocks of 16 and fall to the tile rule, and the odd
// address 0x3001 falls to the operand rule. The row with K = 5120 and T = 2 breaks two rules at
// once; it must report the static K, which proves that K is compared before the tile rule runs.
TEST(Fp8TemplatePlan, GemvChecksInOrderAndGrid) {
  struct Case {
    Fp8A16Operands o;
    // An empty message means the check accepted the operands.
    std::string message;
  } cases[] = {
      {{0x1000, 0x2000, 0x3002, 5120, 6144, 1}, ""},
      {{0x1000, 0x2000, 0x3002, 5120, 6144, 2}, "FP8 GEMV requires T=1 and complete row/K tiles"},
      {{0x1000, 0x2000, 0x3002, 5128, 6144, 1}, "FP8 GEMV requires T=1 and complete row/K tiles"},
      {{0x1000, 0x2000, 0x3002, 5120, 5120, 2}, "FP8 template static K does not match operands"},
      {{0x1000, 0x2000, 0x3001, 5120, 6144, 1}, "FP8 templates require positive N/K/T and aligned operands"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { check_fp8_gemv(kGemv, c.o); }), c.message) << c.o.rows;
  // The plan reports no dynamic shared memory for this schedule, so a launch needs neither a
  // storage size nor a raised limit.
  const KernelLaunch l = plan_fp8_gemv(kGemv, {0x1000, 0x2000, 0x3002, 5120, 6144, 1});
  EXPECT_EQ(l.grid, (LaunchDim{320, 1, 1}));
  EXPECT_EQ(l.block.x, 256u);
  EXPECT_EQ(l.dynamic_shared_bytes, 0u);
}

// Sliced-K storage beyond 48 KiB is dynamic shared memory raised once per
// variant (a static array of that size could not be built).
TEST(Fp8TemplatePlan, SlicedKSharedMemoryAndChecks) {
  // The small variant needs 32 KiB and stays under the 48 KiB bound, while the large one needs 80
  // KiB. Only the large one may report dynamic bytes and ask for the raise.
  constexpr Fp8LaunchShape small =
      Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<8, 8, 2, 0, 1, 1, 2>, 6144, 0, false>::shape();
  constexpr Fp8LaunchShape large =
      Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<8, 32, 1, 0, 1, 1, 2>, 5120, 0, false>::shape();
  EXPECT_EQ(small.shared_bytes, 32768u);
  EXPECT_EQ(large.shared_bytes, 81920u);
  // 5120 rows over 16-row blocks give x = 320. The 20 tokens need three token tiles in y, and
  // since 20 does not divide by three the last tile is only partly filled.
  const KernelLaunch s = plan_fp8_sliced_k_slice(small, {0x1000, 0x2000, 0x3002, 5120, 6144, 20}, 20);
  EXPECT_EQ(s.grid, (LaunchDim{320, 3, 1}));
  EXPECT_EQ(s.block.x, 256u);
  EXPECT_FALSE(s.raises_shared_limit);
  EXPECT_EQ(s.dynamic_shared_bytes, 0u);
  const KernelLaunch l = plan_fp8_sliced_k_slice(large, {0x1000, 0x2000, 0x3002, 16384, 5120, 64}, 64);
  EXPECT_TRUE(l.raises_shared_limit);
  EXPECT_EQ(l.dynamic_shared_bytes, 81920u);
  // 5104 rows are 319 whole blocks of 16 and pass, whereas the 5112 rows of the next check are
  // 319.5 blocks and fail. Together they pin the row step at 16 rather than at some larger power
  // of two.
  EXPECT_EQ(refusal([&] { check_fp8_sliced_k(small, {0x1000, 0x2000, 0x3002, 5104, 6144, 20}); }), "");
  EXPECT_EQ(refusal([&] {
              check_fp8_sliced_k(small, {0x1000, 0x2000, 0x3002, 5112, 6144, 20});
            }),
            "FP8 sliced-K requires complete row/K tiles and matching tokens");
  EXPECT_EQ(refusal([&] {
              // The rows are complete here, so K = 5120 against the compiled 6144 is the one
              // mismatch.
              check_fp8_sliced_k(small, {0x1000, 0x2000, 0x3002, 5120, 5120, 20});
            }),
            "FP8 template static K does not match operands");
}

TEST(Fp8TemplatePlan, SimtTokenCapacity) {
  // The last two arguments of the instance set the token capacity and whether it is exact. With 3
  // and true, two tokens are refused; with 4 and false, any count the table tries up to four
  // passes and five is refused.
  constexpr Fp8LaunchShape exact3 =
      Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 2, 16, 3, 1, 1, 0, 1, 0, 2>, 5120, 3, true>::shape();
  constexpr Fp8LaunchShape up_to4 =
      Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 1, 16, 4, 1, 0, 0, 1, 0, 2>, 5120, 4, false>::shape();
  constexpr char kSimt[] = "FP8 SIMT requires complete row/K tiles and matching token capacity";
  const struct {
    // The table refers to the two constexpr shapes above rather than copying them, so they must
    // outlive it.
    const Fp8LaunchShape& shape;
    std::int32_t rows, tokens;
    std::string message;
  } cases[] = {
      {exact3, 5120, 3, ""},    {exact3, 5120, 2, kSimt}, {exact3, 5112, 3, kSimt}, {up_to4, 5120, 2, ""},
      {up_to4, 5120, 4, ""},    {up_to4, 5120, 5, kSimt}, {up_to4, 5128, 2, ""},  // rows per block 8
      {up_to4, 5124, 2, kSimt},
  };
  // The row step differs between the shapes. 5112 rows fail exact3, which takes 16 at a time,
  // while 5128 pass up_to4 as 641 steps of 8 and 5124 fail as 640.5.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] {
                check_fp8_simt(c.shape, {0x1000, 0x2000, 0x3002, c.rows, 5120, c.tokens});
              }),
              c.message)
        << c.rows << " " << c.tokens;
  }
  const KernelLaunch l = plan_fp8_simt(exact3, {0x1000, 0x2000, 0x3002, 5120, 5120, 3});
  EXPECT_EQ(l.grid, (LaunchDim{320, 1, 1}));
  EXPECT_EQ(l.block.x, 256u);
  EXPECT_EQ(l.dynamic_shared_bytes, 0u);
}

TEST(Fp8TemplatePlan, A16MmaSharedMemoryVariantsAndSlices) {
  using Wide = Fp8A16MmaSchedule<64, 64, 128, 32, 16, 2, 2, 1, 1, 1>;
  using Tall = Fp8A16MmaSchedule<64, 128, 64, 64, 16, 2, 2, 1, 1, 1>;
  // The shared column brackets the raise: 49152 bytes are exactly 48 KiB and need none, while
  // 57344 do. The raise therefore depends on exceeding the bound, not on reaching it.
  const struct {
    Fp8LaunchShape shape;
    std::int32_t threads;
    std::uint32_t shared;
    bool raised;
  } cases[] = {
      {Fp8ScheduleInstance<Tall, 6144, 0, false>::shape(), 256, 45056, false},
      {Fp8ScheduleInstance<Wide, 6144, 0, false>::shape(), 256, 57344, true},
      {Fp8ScheduleInstance<Fp8A16MmaSchedule<32, 64, 128, 16, 16, 1, 3, 1, 1, 1>, 5120, 0, false>::shape(),
       256, 28672, false},
      {Fp8ScheduleInstance<Fp8A16MmaSchedule<64, 96, 128, 64, 16, 1, 2, 1, 1, 1>, 5120, 0, false>::shape(),
       192, 49152, false},
  };
  for (const auto& c : cases) {
    // Unlike the sliced-K plan, this one reports its storage as dynamic bytes even below 48 KiB. A
    // launcher has to pass the size for each of these variants, raised or not.
    const Fp8SliceLaunch p = plan_fp8_a16_mma_slice(c.shape, 5120, 100);
    EXPECT_EQ(c.shape.threads, c.threads);
    EXPECT_EQ(p.launch.dynamic_shared_bytes, c.shared);
    EXPECT_EQ(p.launch.raises_shared_limit, c.raised);
  }
  constexpr Fp8LaunchShape tall = Fp8ScheduleInstance<Tall, 6144, 0, false>::shape();
  // T = 129 on a 128-token tile: one slice, the partial variant, two token tiles.
  const Fp8SliceLaunch partial = plan_fp8_a16_mma_slice(tall, 5120, 129);
  EXPECT_FALSE(partial.whole_token_tiles);
  // 5120 rows over 64-row tiles give 80 blocks in x, and 129 tokens round up to two tiles in y.
  EXPECT_EQ(partial.launch.grid, (LaunchDim{80, 2, 1}));
  std::vector<std::pair<std::int64_t, std::int64_t>> slices;
  // A grid may hold at most 65535 blocks in y, so one launch covers at most 128 x 65535 = 8388480
  // tokens. One token more forces a second slice, which starts where the first ended.
  for_each_token_slice(128LL * 65535 + 1, tall.token_tile,
                       [&](std::int64_t o, std::int64_t c) { slices.emplace_back(o, c); });
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0], (std::pair<std::int64_t, std::int64_t>{0, 8388480}));
  EXPECT_EQ(slices[1], (std::pair<std::int64_t, std::int64_t>{8388480, 1}));
  // The variant is chosen per slice, not per call: the first slice is a whole number of 128-token
  // tiles, and the single token left over needs the partial variant.
  EXPECT_TRUE(plan_fp8_a16_mma_slice(tall, 5120, slices[0].second).whole_token_tiles);
  EXPECT_FALSE(plan_fp8_a16_mma_slice(tall, 5120, slices[1].second).whole_token_tiles);
  // N = 5104 passes the sliced-K row rule but not a 64-row tile.
  EXPECT_EQ(refusal([&] {
              check_fp8_a16_mma(tall, {0x1000, 0x2000, 0x3002, 5104, 6144, 20});
            }),
            "FP8 A16 MMA requires complete row/K tiles");
  EXPECT_EQ(refusal([&] { check_fp8_a16_mma(tall, {0x1000, 0x2000, 0x3002, 5120, 6144, 20}); }), "");
}

TEST(Fp8TemplatePlan, A8ChecksInOrderAndGrid) {
  // The schedule works on 32-row tiles, so 5120 rows are 160 tiles and 5104 are 159.5, which is
  // why the last row of the table is refused.
  constexpr Fp8LaunchShape a8 =
      Fp8ScheduleInstance<Fp8A8MmaSchedule<32, 32, 128, 1, 2, 3, 3, 1, 1, 1, 1, 1>, 6144, 0, false>::shape();
  constexpr char kTiles[] = "FP8 A8 MMA requires complete row/K tiles and enough K stages";
  constexpr char kScales[] = "FP8 A8 requires scales aligned to four bytes";
  const struct {
    // The second and fourth addresses are the scales. Both must sit on four bytes, and a null
    // second address gets the same message.
    Fp8A8Operands o;
    std::string message;
  } cases[] = {
      {{0x1000, 0x4000, 0x2000, 0x3004, 5120, 6144, 40}, ""},
      {{0x1000, 0x4000, 0x2000, 0x3002, 5120, 6144, 40}, kScales},  // the A16 templates accept this weight
      {{0x1000, 0x4002, 0x2000, 0x3004, 5120, 6144, 40}, kScales},
      {{0x1000, 0, 0x2000, 0x3004, 5120, 6144, 40}, kScales},
      {{0x1008, 0x4000, 0x2000, 0x3004, 5120, 6144, 40},
       "FP8 templates require positive N/K/T and aligned operands"},
      {{0x1000, 0x4002, 0x2000, 0x3004, 5120, 5120, 40}, kScales},  // scales before static K
      {{0x1000, 0x4000, 0x2000, 0x3004, 5120, 5120, 40}, "FP8 template static K does not match operands"},
      {{0x1000, 0x4000, 0x2000, 0x3004, 5104, 6144, 40}, kTiles},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { check_fp8_a8_mma(a8, c.o); }), c.message) << c.o.rows;
  constexpr Fp8LaunchShape few_k =
      Fp8ScheduleInstance<Fp8A8MmaSchedule<64, 128, 256, 2, 4, 2, 1, 1, 1, 1, 1, 1>, 256, 0, false>::shape();
  // K = 256 equals the compiled K, so the static comparison passes and the refusal comes from the
  // later rule on K stages.
  EXPECT_EQ(refusal([&] {
              check_fp8_a8_mma(few_k, {0x1000, 0x4000, 0x2000, 0x3004, 5120, 256, 40});
            }),
            kTiles);
  // Token tiles fastest in one dimension; 98304 bytes of storage are
  // dynamic and raised.
  const Fp8SliceLaunch p = plan_fp8_a8_mma_slice(a8, 5120, 40);
  // 40 tokens need two 32-token tiles, and both factors go into x, giving 320 blocks. The second
  // tile holds 8 tokens, so the plan picks the partial variant.
  EXPECT_EQ(p.launch.grid, (LaunchDim{2 * 160, 1, 1}));
  EXPECT_EQ(p.launch.block.x, 64u);
  EXPECT_FALSE(p.whole_token_tiles);
  EXPECT_EQ(p.launch.dynamic_shared_bytes, 0u);
  // The plan does not repeat the check: few_k was refused just above, yet its plan is still built
  // here to read the storage figures. Callers have to run the check first.
  const Fp8SliceLaunch big = plan_fp8_a8_mma_slice(few_k, 5120, 64);
  EXPECT_TRUE(big.launch.raises_shared_limit);
  EXPECT_EQ(big.launch.dynamic_shared_bytes, 98304u);
  EXPECT_TRUE(big.whole_token_tiles);
}

}  // namespace
}  // namespace ops::detail
