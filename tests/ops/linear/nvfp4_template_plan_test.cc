// NVFP4 launch plans: checks in order (common operands, A4 scales, static K,
// then each kind's tile rule and the A4 scale layout) with the family's
// messages; shared-memory sizes of the tabled schedules and the raise above
// 48 KiB; grids and the whole-tile variant choice.
#include "ops/linear/nvfp4/nvfp4_template_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

// A GEMV schedule for K = 6144 that takes one token and covers 16 rows per block, so 5120 rows
// give 320 blocks. Like the two shapes below it is a compile-time constant, so the tests need no
// device and no entry in the instance table.
constexpr Nvfp4LaunchShape kNvfp4Gemv =
    Nvfp4ScheduleInstance<Nvfp4A16GemvSchedule<8, 2, 16, 4, 0, 0, 2>, 6144, 0, false>::shape();
// Token capacity 4 for K = 17408. It accepts 3 tokens as well as a full 4 but refuses 5, which is
// what the capacity cases below rely on.
constexpr Nvfp4LaunchShape kSimtCapacity4 =
    Nvfp4ScheduleInstance<Nvfp4A16SimtSchedule<4, 1, 2, 16, 4, 1, 1, 1, 0, 1, 0, 1>, 17408, 4,
                          false>::shape();
// The A4 shape of the check, storage and grid tests: K = 5120, a token tile of 32 and 64 rows per
// block.
constexpr Nvfp4LaunchShape kA4 =
    Nvfp4ScheduleInstance<Nvfp4A4MmaSchedule<32, 64, 256, 2, 4, 2, 2, 1, 1>, 5120, 0, false>::shape();

// Operands that pass the common checks unless an argument breaks them. The addresses are distinct,
// nonzero and 16-byte aligned, and are used as numbers only, never as memory.
Nvfp4A16Operands a16(std::int32_t n, std::int32_t k, std::int32_t t, float scale = 0.5f) {
  return {0x1000, 0x2000, 0x3000, n, k, t, scale};
}

// The scale address and the layout are parameters because the tests break them one at a time.
// Layout 0 is what the MMA templates take, while the TMA linear needs 1 or 2.
Nvfp4A4Operands a4(std::int32_t n, std::int32_t k, std::int32_t t, std::uint64_t scales = 0x5000,
                   std::uint8_t layout = 0, float alpha = 0.25f) {
  return {0x4000, scales, 0x2000, 0x3000, n, k, t, alpha, layout};
}

// An empty message stands for accepted operands. The order of checks shows where a case breaks two
// rules: K = 5120 with T = 2 violates both the static K of 6144 and the one-token rule, and the K
// message must win. Swapping the checks would change the text callers see.
TEST(Nvfp4TemplatePlan, A16ChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::string common = "NVFP4 templates require complete M128/K64 tiles and aligned operands";
  struct Case {
    Nvfp4LaunchShape shape;
    Nvfp4A16Operands o;
    std::string message;
  } cases[] = {
      {kNvfp4Gemv, a16(5120, 6144, 1), ""},
      {kNvfp4Gemv, a16(5120, 6144, 2), "NVFP4 GEMV requires T=1 and complete row/K tiles"},
      // Static K before the tile rule.
      {kNvfp4Gemv, a16(5120, 5120, 2), "NVFP4 static K does not match operands"},
      {kNvfp4Gemv, a16(5120, 6144, 1, 0.0f), common},
      {kNvfp4Gemv, a16(5120, 6144, 1, inf), common},
      {kNvfp4Gemv, a16(5120, 6144, 1, std::nanf("")), common},
      {kNvfp4Gemv, a16(5120 + 64, 6144, 1), common},
      {kNvfp4Gemv, {0x1008, 0x2000, 0x3000, 5120, 6144, 1, 0.5f}, common},
      {kSimtCapacity4, a16(5120, 17408, 3), ""},
      {kSimtCapacity4, a16(5120, 17408, 5),
       "NVFP4 SIMT requires complete row/K tiles and matching token capacity"},
  };
  // The values need separate rows because a plain comparison misses some of them: NaN is neither
  // above nor below zero, infinity is above it, 5184 rows are 40.5 tiles of 128, and 0x1008 is 8
  // bytes off a 16-byte boundary.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { check_nvfp4_launch(c.shape, c.o); }), c.message) << c.o.rows << " " << c.o.tokens;
  }
}

// Scale address 0x5008 together with K = 6144 breaks two rules, and the alignment message must
// come first. Address 0 is a multiple of 16 but is refused with the same message, so the check has
// to test for null as well as for the remainder.
TEST(Nvfp4TemplatePlan, A4ChecksInOrder) {
  const std::string common = "NVFP4 templates require complete M128/K64 tiles and aligned operands";
  struct Case {
    Nvfp4A4Operands o;
    std::string message;
  } cases[] = {
      {a4(5120, 5120, 65), ""},
      {a4(5120, 5120, 65, 0x5008), "NVFP4 A4 scales require 16-byte alignment"},
      {a4(5120, 5120, 65, 0), "NVFP4 A4 scales require 16-byte alignment"},
      {a4(5120, 6144, 65, 0x5008), "NVFP4 A4 scales require 16-byte alignment"},
      {a4(5120, 6144, 65), "NVFP4 static K does not match operands"},
      {a4(5120, 5120, 65, 0x5000, 2), "NVFP4 A4 MMA requires row-major activation scales"},
      {a4(5120, 5120, 65, 0x5000, 0, -1.0f), common},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { check_nvfp4_launch(kA4, c.o); }), c.message);
}

// Every tabled schedule's storage follows its formula; exactly those above
// 49152 bytes are raised.
TEST(Nvfp4TemplatePlan, SharedMemoryOfTheTabledSchedules) {
  // The sizes lie on both sides of 49152 bytes (48 * 1024): 45568 keeps the default limit, 53760
  // needs the raised one. A changed template argument or storage formula shows up as another byte
  // count.
  struct Case {
    Nvfp4LaunchShape shape;
    std::uint32_t bytes;
    bool raised;
  } cases[] = {
      {Nvfp4ScheduleInstance<Nvfp4A16MmaSchedule<32, 32, 128, 16, 16, 2, 2, 1, 1, 1>, 5120, 0,
                             false>::shape(),
       26880, false},
      {Nvfp4ScheduleInstance<Nvfp4A16MmaSchedule<64, 64, 128, 32, 16, 2, 1, 1, 1, 1>, 6144, 0,
                             false>::shape(),
       53760, true},
      {Nvfp4ScheduleInstance<Nvfp4A16MmaSchedule<64, 96, 128, 64, 16, 1, 2, 1, 1, 1>, 5120, 0,
                             false>::shape(),
       45568, false},
      {Nvfp4ScheduleInstance<Nvfp4A16SlicedKMmaSchedule<8, 32, 1, 0, 1, 1, 2>, 5120, 0, false>::shape(),
       74752, true},
      {Nvfp4ScheduleInstance<Nvfp4A16SlicedKMmaSchedule<2, 64, 2, 0, 1, 1, 2>, 6144, 0, false>::shape(),
       35072, false},
      {Nvfp4ScheduleInstance<Nvfp4A16SlicedKMmaSchedule<4, 8, 2, 0, 1, 1, 2>, 17408, 0, false>::shape(),
       12800, false},
      {kA4, 27648, false},
      {Nvfp4ScheduleInstance<Nvfp4A4MmaSchedule<128, 128, 256, 4, 2, 1, 2, 1, 1>, 5120, 0, false>::shape(),
       36864, false},
      {Nvfp4ScheduleInstance<Nvfp4A4MmaSchedule<96, 128, 256, 3, 4, 2, 1, 1, 1>, 5120, 0, false>::shape(),
       64512, true},
      {Nvfp4ScheduleInstance<Nvfp4A4MmaSchedule<128, 128, 256, 4, 4, 2, 1, 1, 1>, 5120, 0, false>::shape(),
       73728, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shape.shared_bytes, c.bytes);
    // Rows and tokens only shape the grid; the raise depends on the schedule's storage alone, so
    // any valid pair would do here.
    const Nvfp4SliceLaunch l = plan_nvfp4_slice(c.shape, 5120, 64);
    EXPECT_EQ(l.launch.raises_shared_limit, c.raised) << c.bytes;
  }
  // Runs the same rule over the whole instance table, including the kinds that are launched by
  // rows only. The comparison is strict, so a schedule of exactly 49152 bytes would not be raised.
  // The flag follows shared_bytes, not dynamic_shared_bytes, and so covers static storage too.
  for (const auto& entry : kNvfp4Instances) {
    EXPECT_EQ(plan_nvfp4_slice(entry.shape, 5120, 1).launch.raises_shared_limit,
              entry.shape.shared_bytes > 49152u)
        << entry.name;
  }
}

TEST(Nvfp4TemplatePlan, GridsAndVariants) {
  EXPECT_EQ(plan_nvfp4_rows(kNvfp4Gemv, 5120).grid, (LaunchDim{320, 1, 1}));
  EXPECT_EQ(plan_nvfp4_rows(kNvfp4Gemv, 5120).block.x, 256u);
  // Eight rows per block: 5120 / 8 = 640, twice the GEMV's count for the same rows.
  EXPECT_EQ(plan_nvfp4_rows(kSimtCapacity4, 5120).grid, (LaunchDim{640, 1, 1}));
  EXPECT_EQ(plan_nvfp4_rows(kSimtCapacity4, 5120).block.x, 128u);
  // The GEMV stages its rows' scale chunks (64 bytes per 64 elements of K)
  // unless it reads them from global memory, in static shared memory as the
  // SIMT stages its activations.
  EXPECT_EQ(kNvfp4Gemv.shared_bytes, 6144u);
  EXPECT_EQ(plan_nvfp4_rows(kNvfp4Gemv, 5120).dynamic_shared_bytes, 0u);
  EXPECT_FALSE(plan_nvfp4_rows(kNvfp4Gemv, 5120).raises_shared_limit);
  // The variant that reads its scale chunks from global memory. It too must ask for nothing at
  // launch.
  constexpr Nvfp4LaunchShape direct =
      Nvfp4ScheduleInstance<Nvfp4A16GemvSchedule<8, 2, 16, 4, 1, 0, 2>, 5120, 0, false>::shape();
  EXPECT_EQ(plan_nvfp4_rows(direct, 5120).dynamic_shared_bytes, 0u);
  EXPECT_EQ(plan_nvfp4_rows(kSimtCapacity4, 5120).dynamic_shared_bytes, 0u);
  // A token tile of 32: 65 tokens are three tiles with the guarded variant,
  // 64 tokens two whole tiles.
  const Nvfp4SliceLaunch partial = plan_nvfp4_slice(kA4, 5120, 65);
  // The first dimension counts row tiles, 5120 / 64 = 80, and the second token tiles, 65 / 32
  // rounded up to 3. The last tile holds a single token, so the variant that assumes full tiles
  // would run past the end of the activations.
  EXPECT_EQ(partial.launch.grid, (LaunchDim{80, 3, 1}));
  EXPECT_FALSE(partial.whole_token_tiles);
  EXPECT_EQ(partial.launch.dynamic_shared_bytes, 0u);  // static storage
  EXPECT_TRUE(plan_nvfp4_slice(kA4, 5120, 64).whole_token_tiles);
  constexpr Nvfp4LaunchShape mma =
      Nvfp4ScheduleInstance<Nvfp4A16MmaSchedule<64, 64, 128, 32, 16, 2, 1, 1, 1, 1>, 6144, 0, false>::shape();
  const Nvfp4SliceLaunch m = plan_nvfp4_slice(mma, 5120, 65);
  // 65 tokens over a tile of 64 need a second tile that is almost empty.
  EXPECT_EQ(m.launch.grid, (LaunchDim{80, 2, 1}));
  EXPECT_EQ(m.launch.block.x, 256u);
  // Unlike the A4 shape above, this kind gets its storage at launch, so the plan must carry the
  // full byte count; a zero here would leave the kernel without its buffers.
  EXPECT_EQ(m.launch.dynamic_shared_bytes, 53760u);
}

// The TMA linear: geometry, then the template checks, then the layout; the
// layout picks the token tile.
TEST(Nvfp4TemplatePlan, TmaLinearChecksAndInstances) {
  const std::string layout = "NVFP4 TMA operands do not match row/K tiles or activation-scale layout";
  struct Case {
    std::uint8_t geometry;
    Nvfp4A4Operands o;
    std::string message;
  } cases[] = {
      {0, a4(14336, 5120, 600, 0x5000, 1), ""},
      {1, a4(16384, 5120, 600, 0x5000, 2), ""},
      {5, a4(14336, 5120, 600, 0x5000, 1), "NVFP4 TMA linear: unsupported geometry"},
      {255, a4(14336, 5120, 600, 0x5000, 1), "NVFP4 TMA linear: unsupported geometry"},
      {0, a4(14336, 5120, 600, 0x5000, 0), layout},
      {0, a4(14336, 6144, 600, 0x5000, 2), "NVFP4 static K does not match operands"},
      {0, a4(14336, 5120, 600, 0x5008, 2), "NVFP4 A4 scales require 16-byte alignment"},
      {0, a4(14336, 5120, 600, 0x5000, 2, 0.0f),
       "NVFP4 templates require complete M128/K64 tiles and aligned operands"},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the geometry as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(refusal([&] { plan_nvfp4_tma(c.geometry, c.o); }), c.message) << int(c.geometry);
  }
  // Layout 1 selects the token tile of 128, and T = 600 lies in the range that the routes give to
  // this layout for 14336 rows.
  const Nvfp4TmaPlan small = plan_nvfp4_tma(0, a4(14336, 5120, 600, 0x5000, 1));
  EXPECT_EQ(small.token_tile, 128);
  EXPECT_EQ(small.stages, 4);
  EXPECT_FALSE(small.l2_promotion);
  const KernelLaunch l = plan_nvfp4_tma_slice(small, 14336, 600);
  // 14336 / 128 = 112 row tiles. Four token tiles cover 512 of the 600 tokens and the other 88
  // need a fifth.
  EXPECT_EQ(l.grid, (LaunchDim{112, 5, 1}));
  EXPECT_EQ(l.block.x, 288u);
  // Above 49152 bytes, so this launch must also report the raised limit.
  EXPECT_EQ(l.dynamic_shared_bytes, 75904u);
  EXPECT_TRUE(l.raises_shared_limit);
  // Layout 2 selects the token tile of 256, and T = 256 is the first token count that the routes
  // send to geometry 2.
  const Nvfp4TmaPlan large = plan_nvfp4_tma(2, a4(34816, 5120, 256, 0x5000, 2));
  EXPECT_EQ(large.token_tile, 256);
  EXPECT_EQ(large.threads, 384u);
  EXPECT_EQ(large.shared_bytes, 85120u);
  EXPECT_TRUE(large.l2_promotion);
  // The plan reports the K of its geometry, which must match the operands; here geometry 4 goes
  // with K = 17408.
  EXPECT_EQ(plan_nvfp4_tma(4, a4(5120, 17408, 1024, 0x5000, 2)).static_k, 17408);
}

}  // namespace
}  // namespace ops::detail
