// BF16 launch plans: block shapes and shared memory of the instances, the
// checks of each kind in order, variant choice and a record-only sweep that
// every instance's slices cover exactly N x T.
#include "ops/linear/bf16/bf16_template_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ops/linear/bf16/bf16_instance_table.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

const Bf16LaunchShape& instance(std::string_view name) {
  for (const auto& entry : kBf16Instances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance " + std::string(name));
}

using linear_test::refusal;

TEST(Bf16TemplatePlan, InstanceShapesAndSharedMemory) {
  struct Case {
    const char* name;
    std::int32_t threads;
    std::int32_t rows;
    std::uint32_t shared;
    bool raised;
  } cases[] = {
      {"add_gemv", 256, 8, 0, false},
      {"w14336_gemv", 128, 32, 0, false},
      {"add_simt2", 128, 16, 0, false},
      {"add_simt3", 128, 16, 0, false},
      {"add_simt4", 128, 8, 0, false},
      {"attn_simt3", 128, 32, 0, false},
      {"add_mma_k256", 256, 32, 98304, true},
      {"add_mma_k192", 256, 32, 49152, false},
      {"w14336_sliced_k", 128, 32, 49152, false},
      {"w256_sliced_k16", 512, 16, 98304, true},
      {"w256_sliced_k8", 256, 16, 65536, true},
      {"attn_mma_k128", 128, 32, 49152, false},
      {"attn_mma_k64", 128, 64, 36864, false},
      // TMA: one producer warp plus the consumers; tiles then 16 bytes of
      // barriers per stage.
      {"add_tma_32", 160, 64, 36912, false},
      {"add_tma_64", 160, 64, 49200, true},
      {"add_tma_64_k128", 160, 64, 65568, true},
      {"add_tma_128", 288, 64, 49184, true},
  };
  for (const auto& c : cases) {
    const auto& s = instance(c.name);
    const Bf16SliceLaunch plan = plan_bf16_slice(s, 1024, s.token_tile);
    EXPECT_EQ(s.threads, c.threads) << c.name;
    EXPECT_EQ(s.row_tile, c.rows) << c.name;
    EXPECT_EQ(plan.launch.block.x, static_cast<std::uint32_t>(c.threads)) << c.name;
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, c.shared) << c.name;
    EXPECT_EQ(plan.launch.raises_shared_limit, c.raised) << c.name;
  }
}

TEST(Bf16TemplatePlan, ChecksInOrderWithTheFamilyMessages) {
  constexpr char kOperands[] = "BF16 templates require positive N/K/T and aligned operands";
  constexpr char kStaticK[] = "BF16 template static K does not match operands";
  constexpr char kGemv[] = "BF16 GEMV requires T=1 and complete row/K tiles";
  constexpr char kSimt[] = "BF16 SIMT requires complete row/K tiles and matching tokens";
  constexpr char kSliced[] = "BF16 sliced-K requires complete row/K tiles";
  constexpr char kMma[] = "BF16 MMA requires complete row/K tiles in every split";
  constexpr char kTma[] = "BF16 TMA requires complete row/K tiles";
  struct Case {
    const char* name;
    std::int64_t n, k, tokens;
    std::uint64_t x;
    std::string message;
  } cases[] = {
      {"w14336_gemv", 5120, 5120, 1, 0x1000, ""},
      {"w14336_gemv", 5120, 5120, 2, 0x1000, kGemv},
      {"w14336_gemv", 5121, 5120, 1, 0x1000, kGemv},
      {"w14336_gemv", 5120, 6144, 2, 0x1000, kStaticK},  // static K before the tile rule
      {"w14336_gemv", 5120, 5120, 1, 0x1008, kOperands},
      {"w14336_gemv", 5120, 5124, 1, 0x1000, kOperands},
      {"w14336_gemv", 0, 5120, 1, 0x1000, kOperands},
      {"add_simt4", 1024, 6144, 3, 0x1000, kSimt},
      {"add_simt4", 1024, 6144, 4, 0x1000, ""},
      {"w14336_simt2", 1024, 5120, 1, 0x1000, ""},
      {"w14336_simt2", 1024, 5120, 2, 0x1000, ""},
      {"w14336_simt2", 1024, 5120, 3, 0x1000, kSimt},
      {"w14336_simt2", 1000, 5120, 2, 0x1000, kSimt},
      {"w14336_sliced_k", 1040, 5120, 7, 0x1000, kSliced},
      {"w14336_sliced_k", 1056, 5120, 7, 0x1000, ""},
      {"w14336_mma_k64", 1056, 5120, 70, 0x1000, kMma},
      {"w14336_mma_k64", 1088, 5120, 70, 0x1000, ""},
      {"w14336_tma_64", 5100, 5120, 70, 0x1000, kTma},
      {"w14336_tma_64", 5120, 5120, 70, 0x1000, ""},
      {"w14336_tma_64", 5120, 6144, 70, 0x1000, kStaticK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { check_bf16_template(instance(c.name), c.n, c.k, c.tokens, c.x, 0x2000); }),
              c.message)
        << c.name << " N " << c.n << " K " << c.k << " T " << c.tokens;
  }
}

TEST(Bf16TemplatePlan, MmaVariantByWholeTokenTiles) {
  const auto& s = instance("add_mma_k256");
  const Bf16SliceLaunch whole = plan_bf16_slice(s, 5120, 64);
  EXPECT_TRUE(whole.whole_token_tiles);
  EXPECT_EQ(whole.launch.grid.x, 2u * 160u);
  const Bf16SliceLaunch guarded = plan_bf16_slice(s, 5120, 65);
  EXPECT_FALSE(guarded.whole_token_tiles);
  EXPECT_EQ(guarded.launch.grid.x, 3u * 160u);
  EXPECT_EQ(refusal([&] { plan_bf16_slice(s, 32LL * 70000, 65535LL * 32); }),
            "BF16 MMA grid exceeds CUDA grid.x capacity");
}

TEST(Bf16TemplatePlan, TmaGridAndVariant) {
  const auto& s = instance("add_tma_32");
  const Bf16SliceLaunch guarded = plan_bf16_slice(s, 5120, 65);  // 3 token tiles x 80 row tiles
  EXPECT_FALSE(guarded.whole_token_tiles);
  EXPECT_EQ(guarded.launch.grid.x, 240u);
  EXPECT_TRUE(plan_bf16_slice(s, 5120, 64).whole_token_tiles);
  EXPECT_EQ(refusal([&] { plan_bf16_slice(s, 64LL * 70000, 65535LL * 32); }),
            "BF16 TMA grid exceeds CUDA grid.x capacity");
}

// Every instance, T = 1 .. 4096 and the slice edges: the slices' grids cover
// exactly the tokens (whole blocks, no block beyond the last token tile) and
// every row, within the device's grid limits.
TEST(Bf16TemplatePlan, SweepCoversEveryRowAndToken) {
  for (const auto& entry : kBf16Instances) {
    const Bf16LaunchShape& s = entry.shape;
    const std::int64_t n = 4LL * s.row_tile;
    std::vector<std::int64_t> token_counts;
    for (std::int64_t t = 1; t <= 4096; ++t) token_counts.push_back(t);
    const std::int64_t edge = kMaxTokenGridSteps * s.token_tile;
    token_counts.insert(token_counts.end(), {edge, edge + 1, 2 * edge + 3});
    for (const std::int64_t tokens : token_counts) {
      const bool admitted = s.kind == Bf16Kind::Gemv ? tokens == 1
                            : s.kind == Bf16Kind::Simt
                                ? (s.exact_tokens ? tokens == s.token_tile : tokens <= s.token_tile)
                                : true;
      if (!admitted) {
        EXPECT_NE(refusal([&] { check_bf16_template(s, n, s.static_k, tokens, 0x1000, 0x2000); }), "");
        continue;
      }
      check_bf16_template(s, n, s.static_k, tokens, 0x1000, 0x2000);
      std::int64_t covered = 0;
      for_each_token_slice(tokens, bf16_slice_unit(s), [&](std::int64_t offset, std::int64_t count) {
        ASSERT_EQ(offset, covered);
        const KernelLaunch l = plan_bf16_slice(s, n, count).launch;
        const std::int64_t token_blocks = (count + s.token_tile - 1) / s.token_tile;
        if (s.kind == Bf16Kind::Mma || s.kind == Bf16Kind::TmaMma) {
          ASSERT_EQ(l.grid.x, static_cast<std::uint32_t>(token_blocks * 4)) << entry.name;
        } else {
          ASSERT_EQ(l.grid.x, 4u) << entry.name;
          ASSERT_EQ(l.grid.y, static_cast<std::uint32_t>(token_blocks)) << entry.name;
          ASSERT_LE(l.grid.y, kMaxGridYZ) << entry.name;
        }
        covered += count;
      });
      ASSERT_EQ(covered, tokens) << entry.name;
    }
  }
}

}  // namespace
}  // namespace ops::detail
