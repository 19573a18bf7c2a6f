// Parity of the argmax and sampling kernels with their host references,
// including NaN logits: a NaN ranks below every number on every route, so a
// NaN in row 0 never wins and a column of NaNs but one picks that one.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "ops/common/score_id_order.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/argmax_plan.h"
#include "ops/launcher/workspace.h"
#include "ops/sampling/sample.h"
#include "ops/sampling/sample_plan.h"
#include "ops/sampling_config.h"

namespace drelix::emulation {
namespace {

using ops::detail::ArgmaxRoute;

// A BF16 quiet NaN: all exponent bits and the top fraction bit are set.
constexpr std::uint16_t kNaN = 0x7fc0;

enum class Logits { Random, NaNRowZero, AllButOneNaN, AllNaN };

// Columns lie one after another, each with a stride of rows entries, of which only the first valid
// ones may be picked. The NaN loops stop at valid, so the entries after it keep random numbers,
// and a kernel that reads too far finds a number to prefer over the NaNs.
void fill_logits(std::uint16_t* logits, std::int64_t rows, std::int64_t valid, std::int64_t columns,
                 Logits kind, std::mt19937& rng) {
  fill_bf16(logits, static_cast<std::size_t>(rows * columns), rng, -8.0f, 8.0f);
  for (std::int64_t c = 0; c < columns; ++c) {
    std::uint16_t* column = logits + c * rows;
    switch (kind) {
      case Logits::Random:
        // 20 lies above the random range of -8 to 8. Columns 0, 1 and 2 have their winners at rows
        // 0, 37 and 74.
        column[(c * 37) % valid] = float_to_bf16(20.0f);  // a clear winner
        break;
      case Logits::NaNRowZero:
        // A running maximum seeded from row 0 would keep the NaN, since every ordered comparison
        // with it is false.
        column[0] = kNaN;
        break;
      case Logits::AllButOneNaN:
        for (std::int64_t r = 0; r < valid; ++r) column[r] = kNaN;
        // Must follow the loop, which would otherwise overwrite it. Columns 0, 1 and 2 keep rows
        // 5, 18 and 31.
        column[(c * 13 + 5) % valid] = float_to_bf16(-3.0f);
        break;
      case Logits::AllNaN:
        for (std::int64_t r = 0; r < valid; ++r) column[r] = kNaN;
        break;
    }
  }
}

TEST(ArgmaxParity, BothRoutesWithNaNLogits) {
  struct Shape {
    std::int64_t rows;
    std::int64_t valid;
    std::int64_t columns;
  };
  const std::vector<Shape> shapes = {{600, 509, 3}, {3000, 2999, 2}, {5000, 4100, 3}};
  std::mt19937 rng(11);
  for (const Shape& shape : shapes) {
    // The plan depends on the shape alone, so one plan serves all four kinds of contents.
    const auto plan = ops::detail::plan_argmax(shape.rows, shape.valid, shape.columns);
    for (const Logits kind : {Logits::Random, Logits::NaNRowZero, Logits::AllButOneNaN, Logits::AllNaN}) {
      SCOPED_TRACE(::testing::Message() << "rows " << shape.rows << " route " << static_cast<int>(plan.route)
                                        << " kind " << static_cast<int>(kind));
      DeviceBuffers b;
      auto* logits = b.allocate<std::uint16_t>(shape.rows * shape.columns, "logits");
      auto* out = b.allocate<std::int32_t>(shape.columns, "out");
      fill_logits(logits, shape.rows, shape.valid, shape.columns, kind, rng);
      const Tensor lt =
          tensor(logits, DType::BF16,
                 {static_cast<std::int32_t>(shape.rows), static_cast<std::int32_t>(shape.columns)});
      const Tensor ot = tensor(out, DType::I32, {static_cast<std::int32_t>(shape.columns)});
      // The first callable is the host reference and the second launches the planned kernel; both
      // write to the same output tensor.
      b.expect_parity([&] { ops::argmax(lt, static_cast<int>(shape.valid), ot, b.stream()); },
                      [&] { ops::detail::run_argmax(plan, lt, ot, b.stream()); });
      // Parity would also hold if both runs made the same mistake, so the picks are checked
      // against the contents too. The range assertions come first because the pick then indexes
      // the logits.
      for (std::int64_t c = 0; c < shape.columns; ++c) {
        const std::int32_t picked = out[c];
        ASSERT_GE(picked, 0);
        ASSERT_LT(picked, shape.valid);
        if (kind == Logits::AllNaN) {
          // Argmax still gives a row when there is no number, namely row 0, whereas sampling
          // reports that it has no candidate.
          EXPECT_EQ(picked, 0);
        } else {
          EXPECT_FALSE(std::isnan(bf16_to_float(logits[c * shape.rows + picked]))) << c;
        }
        if (kind == Logits::AllButOneNaN) {
          EXPECT_EQ(picked, (c * 13 + 5) % shape.valid);
        }
      }
    }
  }
}

// Sampling decisions are bit-exact: the row route (domain <= 256) and the
// multi-block route, greedy and tempered rows with top-k/top-p/min-p and
// penalties, and NaN logits, which are no candidates on any route: never
// drawn while a number remains, and a lane of NaNs has no candidate.
TEST(SamplingParity, BothRoutesWithNaNLogits) {
  constexpr int kLanes = 3;
  std::mt19937 rng(23);
  for (const int domain : {200, 3000}) {
    // The seven rows past the domain hold ordinary numbers that must not be drawn.
    const int rows = domain + 7;
    const auto plan = ops::detail::plan_sample(domain, rows, kLanes);
    for (const Logits kind : {Logits::Random, Logits::NaNRowZero, Logits::AllButOneNaN, Logits::AllNaN}) {
      SCOPED_TRACE(::testing::Message() << "domain " << domain << " kind " << static_cast<int>(kind));
      DeviceBuffers b;
      auto* logits = b.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * kLanes, "logits");
      auto* out = b.allocate<std::int32_t>(kLanes, "out");
      auto* positions = b.allocate<std::int32_t>(kLanes, "positions");
      auto* counts = b.allocate<std::int32_t>(domain, "counts");
      auto* configs = b.allocate<ops::SamplingConfig>(kLanes, "configs");
      fill_logits(logits, rows, domain, kLanes, kind, rng);
      // Every seventh token gets a count that cycles through 0, 1 and 2: token 7 has 1, token 14
      // has 2 and token 21 has 0.
      for (int i = 0; i < domain; i += 7) counts[i] = i % 3;
      configs[0] = ops::default_sampling_row();  // greedy
      configs[1] = ops::default_sampling_row();
      configs[1].temperature = 0.8f;
      configs[1].top_p = 0.9f;
      configs[1].min_p = 0.01f;
      configs[1].seed = 1234;
      // Copies lane 1 as it stands, so the shared settings, seed included, must be set before this
      // line. The two lanes still differ in position, 18 and 19.
      configs[2] = configs[1];
      configs[2].top_k = 5;
      configs[2].presence_penalty = 0.5f;
      configs[2].frequency_penalty = 0.25f;
      // The config carries a raw address, so the counts must stay allocated until both runs end.
      configs[2].token_counts = reinterpret_cast<std::uint64_t>(counts);
      for (int l = 0; l < kLanes; ++l) positions[l] = 17 + l;
      const Tensor lt = tensor(logits, DType::BF16, {rows, kLanes});
      const Tensor ot = tensor(out, DType::I32, {kLanes});
      const Tensor pt = tensor(positions, DType::I32, {kLanes});
      DeviceArena arena(1 << 22);
      b.expect_parity([&] { ops::sample(lt, ot, domain, configs, pt, 2, arena, b.stream()); },
                      [&] {
                        const ArenaMark mark = arena.mark();
                        ops::SamplingWorkspace record;
                        // Only the multi-block route carves a workspace from the arena here; on
                        // the row route the record stays default-constructed.
                        if (plan.route == ops::detail::SampleRoute::MultiBlock) {
                          record = ops::detail::resolve_sampling_workspace(
                              plan.workspace, ops::detail::carve_workspace(arena, plan.workspace.layout));
                        }
                        ops::detail::run_sample(plan, lt, ot, configs, pt, 2, record, b.stream());
                      });
      for (int l = 0; l < kLanes; ++l) {
        // The no-candidate id is not a row to look up, so such a lane skips the range and NaN
        // checks below.
        if (kind == Logits::AllNaN) {
          EXPECT_EQ(out[l], ops::kNoCandidateId) << l;
          continue;
        }
        ASSERT_GE(out[l], 0);
        ASSERT_LT(out[l], domain);
        EXPECT_FALSE(std::isnan(bf16_to_float(logits[static_cast<std::size_t>(l) * rows + out[l]]))) << l;
      }
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
