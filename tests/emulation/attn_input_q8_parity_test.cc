// Parity of the Q8 attention input units with the reference linear algebra:
// the four-output problem ([9216, 2048] into q, k, gate, v), the companion
// problem ([6144, 2048] into q, k, v) and the DFlash2 problem ([6144, 5120]
// into q, k, v) at the boundary token counts of the decode GEMV, the
// exact-token, band and grouped split-K kernels, every exact-token kernel
// of the K-2048 problems once, and once per MMA unit (its partial token
// tile; the 32x128 unit also whole tiles).
// Parents exist only at full size, so launches run the blocks of sampled
// 16-row bands at the plane boundaries (MMA units: the q / k boundary only,
// and one token tile) and only those rows are compared, against the
// reference with the unit's arithmetic (one BF16 unit of summation order).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/parity.h"
#include "emulation/q8_row_reference.h"
#include "ops/attn_input_proj/q8/q8_attn_input_plan.h"
#include "ops/attn_input_proj/q8/q8_attn_input_units.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;

constexpr int kK = 2048, kMaxK = 5120, kMaxT = 193;

struct Problem {
  const char* name;
  std::vector<int> plane_rows;  // segment order
  std::vector<int> bands;       // first rows of the sampled 16-row bands
  int k = kK;
};
const Problem kFour{"four-output", {4096, 512, 4096, 512}, {4080, 4096, 4592, 4608, 8688, 8704, 9200}};
const Problem kCompanion{"companion", {4096, 1024, 1024}, {4080, 4096, 5104, 5120, 6128}};
const Problem kDflash2{"dflash2", {4096, 1024, 1024}, {4080, 4096, 5104, 5120, 6128}, kMaxK};
const std::vector<int> kMmaBands = {4080, 4096};

int parent_rows(const Problem& p) {
  int n = 0;
  for (const int r : p.plane_rows) n += r;
  return n;
}

struct Case {
  int t;
  int schedule;
  int row_tile;    // MMA units: rows per block (0: 16-row split-K or 8-row GEMV blocks)
  int token_tile;  // MMA units: tokens per block
};

class AttnInputQ8Parity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(3);
    x_ = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kMaxK) * kMaxT, "x");
    fill_bf16(x_, static_cast<std::size_t>(kMaxK) * kMaxT, rng, -1.0f, 1.0f);
    buffers_.compare_only(x_, {{0, 0, Element::Bytes}});
  }
  void TearDown() override { sim::set_block_sample({}); }

  void expect_problem(const Problem& problem, const std::vector<Case>& cases) {
    std::mt19937 rng(19);
    const auto weight = linear_test::random_weight(QType::Q8_G32_FP16, parent_rows(problem), problem.k, rng);
    const bool four = problem.plane_rows.size() == 4;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(problem.name) + " T " + std::to_string(c.t));
      ops::detail::Q8AttnInputProblem plan_problem{
          problem.k, 4096, problem.plane_rows[1], parent_rows(problem), problem.k, c.t};
      ASSERT_EQ(ops::detail::plan_q8_attn_input(plan_problem), c.schedule);
      const bool mma = c.row_tile != 0;
      const std::vector<int> bands = mma ? kMmaBands : problem.bands;
      // MMA units run the last token tile only (the partial one when T is
      // not whole tiles).
      const int tile = mma ? (c.t - 1) / c.token_tile : 0;
      sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
        int first = 0, rows = 16;
        if (kernel.find("q8_a16_gemv_kernel") != std::string::npos) {
          first = 8 * static_cast<int>(block.x), rows = 8;
        } else if (kernel.find("q8_a16_mma_kernel") != std::string::npos) {
          if (static_cast<int>(block.y) != tile) return false;
          first = c.row_tile * static_cast<int>(block.x), rows = c.row_tile;
        } else {
          first = 16 * static_cast<int>(block.x);
        }
        for (const int band : bands) {
          if (first < band + 16 && first + rows > band) return true;
        }
        return false;
      });
      ops::detail::AttnInputPlanes planes;
      std::vector<std::uint16_t*> data;
      int segment_first = 0;
      for (std::size_t i = 0; i < problem.plane_rows.size(); ++i) {
        const int rows = problem.plane_rows[i];
        auto* plane = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * c.t,
                                                       "plane " + std::to_string(i));
        buffers_.tolerate(plane, Element::Bf16, 2e-3, 1.0 / 128);
        std::vector<DeviceBuffers::Range> ranges;
        for (const int band : bands) {
          if (band < segment_first || band >= segment_first + rows) continue;
          for (int t = mma ? tile * c.token_tile : 0; t < c.t; ++t) {
            const std::size_t at = static_cast<std::size_t>(t) * rows + (band - segment_first);
            ranges.push_back({at * 2, (at + 16) * 2, Element::Bf16});
          }
        }
        buffers_.compare_only(plane, ranges);
        planes.planes[i] = tensor(plane, DType::BF16, {rows, c.t});
        data.push_back(plane);
        segment_first += rows;
      }
      planes.count = static_cast<int>(problem.plane_rows.size());
      const LinearArithmetic arithmetic = c.schedule == 0 ? LinearArithmetic::Fp32WeightChain
                                          : c.schedule == 1 || c.schedule == 10
                                              ? LinearArithmetic::IntegerGroupFold
                                              : LinearArithmetic::Bf16Weight;
      const Tensor xt = tensor(x_, DType::BF16, {problem.k, c.t});
      buffers_.expect_parity(
          [&] {
            for (const int band : bands) {
              int plane = 0, first = 0;
              while (band >= first + problem.plane_rows[static_cast<std::size_t>(plane)])
                first += problem.plane_rows[static_cast<std::size_t>(plane++)];
              q8_row_reference(weight->weight, band, 16, x_, c.t,
                               data[static_cast<std::size_t>(plane)] + (band - first),
                               problem.plane_rows[static_cast<std::size_t>(plane)], arithmetic);
            }
          },
          [&] {
            if (four) {
              ops::detail::emulated_run_q8_attn_input(c.schedule, xt, weight->weight, planes,
                                                      buffers_.stream());
            } else {
              ops::detail::emulated_run_q8_qkv_attn_input(c.schedule, xt, weight->weight, planes,
                                                          buffers_.stream());
            }
          });
    }
  }

  DeviceBuffers buffers_;
  std::uint16_t* x_ = nullptr;
};

TEST_F(AttnInputQ8Parity, FourOutputUnitsAtTheirBoundaries) {
  expect_problem(kFour, {{1, 0, 0, 0},
                         {2, 1, 0, 0},
                         {11, 1, 0, 0},
                         {33, 1, 0, 0},
                         {48, 1, 0, 0},
                         {49, 1, 0, 0},
                         {64, 1, 0, 0},
                         {65, 4, 32, 128},
                         {128, 4, 32, 128},
                         {129, 7, 64, 128}});
}

TEST_F(AttnInputQ8Parity, CompanionUnitsAtTheirBoundaries) {
  // The MMA units of the larger bands: CompanionMmaUnitsOfTheLargeBands.
  expect_problem(kCompanion, {{1, 0, 0, 0},
                              {11, 1, 0, 0},
                              {32, 1, 0, 0},
                              {33, 1, 0, 0},
                              {64, 1, 0, 0},
                              {65, 1, 0, 0},
                              {96, 1, 0, 0},
                              {97, 3, 32, 64}});
}

// Every exact-token kernel once: the four-output unit's T 2..48 and the
// companion's T 2..32, on the two blocks at the q / k boundary (the last
// rows of q, the first of k).
TEST_F(AttnInputQ8Parity, ExactTokenKernelsEachRun) {
  Problem four = kFour, companion = kCompanion;
  four.bands = companion.bands = {4080, 4096};
  std::vector<Case> four_cases, companion_cases;
  for (int t = 2; t <= 48; ++t) four_cases.push_back({t, 1, 0, 0});
  for (int t = 2; t <= 32; ++t) companion_cases.push_back({t, 1, 0, 0});
  expect_problem(four, four_cases);
  expect_problem(companion, companion_cases);
}

// Schedule 10 at every exact-token kernel (T 1 to 16) and an edge of every
// band kernel, then each MMA unit: 16x64, 32x32 and 32x64 with a K step of
// 128, and the companion's 32x64 and 64x128 tiles.
TEST_F(AttnInputQ8Parity, Dflash2UnitsAtTheirBoundaries) {
  std::vector<Case> cases;
  for (int t = 1; t <= 16; ++t) cases.push_back({t, 10, 0, 0});
  expect_problem(kDflash2, cases);
  expect_problem(kDflash2, {{17, 10, 0, 0},
                            {32, 10, 0, 0},
                            {40, 10, 0, 0},
                            {48, 10, 0, 0},
                            {49, 11, 16, 64},
                            {64, 12, 32, 32},
                            {97, 13, 32, 64},
                            {129, 14, 32, 64},
                            {193, 15, 64, 128}});
}

TEST_F(AttnInputQ8Parity, CompanionMmaUnitsOfTheLargeBands) {
  // Each unit launched directly at T = 129 (a partial last tile for every
  // token tile of the table), on the row tile that starts k.
  std::mt19937 rng(23);
  const auto weight = linear_test::random_weight(QType::Q8_G32_FP16, 6144, kK, rng);
  struct Unit {
    int schedule, row_tile, token_tile;
  };
  for (const Unit& u :
       {Unit{6, 64, 96}, Unit{5, 64, 64}, Unit{7, 64, 128}, Unit{8, 128, 64}, Unit{9, 128, 80}}) {
    SCOPED_TRACE("schedule " + std::to_string(u.schedule));
    constexpr int t = 129;
    const int tile = (t - 1) / u.token_tile;
    sim::set_block_sample([&](const std::string&, const dim3& block) {
      const int first = u.row_tile * static_cast<int>(block.x);
      return static_cast<int>(block.y) == tile && first < 4112 && first + u.row_tile > 4096;
    });
    std::vector<std::uint16_t*> data;
    ops::detail::AttnInputPlanes planes;
    for (std::size_t i = 0; i < 3; ++i) {
      const int rows = kCompanion.plane_rows[i];
      auto* plane = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * t,
                                                     "mma plane " + std::to_string(i));
      buffers_.tolerate(plane, Element::Bf16, 2e-3, 1.0 / 128);
      std::vector<DeviceBuffers::Range> ranges;
      const int band = i == 1 ? 0 : -1;  // parent rows 4096..4111: the first rows of k
      for (int c = tile * u.token_tile; band >= 0 && c < t; ++c) {
        const std::size_t at = static_cast<std::size_t>(c) * rows + band;
        ranges.push_back({at * 2, (at + 16) * 2, Element::Bf16});
      }
      buffers_.compare_only(
          plane, ranges.empty() ? std::vector<DeviceBuffers::Range>{{0, 0, Element::Bytes}} : ranges);
      planes.planes[i] = tensor(plane, DType::BF16, {rows, t});
      data.push_back(plane);
    }
    planes.count = 3;
    const Tensor xt = tensor(x_, DType::BF16, {kK, t});
    buffers_.expect_parity(
        [&] {
          // Parent rows 4096..4111: the first rows of k.
          q8_row_reference(weight->weight, 4096, 16, x_, t, data[1], 1024, LinearArithmetic::Bf16Weight);
        },
        [&] {
          ops::detail::q8_qkv_attn_input_mma(u.schedule, xt, weight->weight, planes, buffers_.stream());
        });
  }
}

TEST_F(AttnInputQ8Parity, SplitKEntriesRefuseCountsOutsideTheirTables) {
  ops::detail::AttnInputPlanes planes;
  Weight w;
  for (int t : {49}) {
    EXPECT_EQ(linear_test::message_of([&] {
                ops::detail::q8_dflash2_attn_input_small_t(tensor(x_, DType::BF16, {kMaxK, t}), w, planes,
                                                           buffers_.stream());
              }),
              "Q8 DFlash2 attention input small-T: unsupported T");
  }
  for (int t : {1, 65}) {
    EXPECT_EQ(
        linear_test::message_of([&] {
          ops::detail::q8_attn_input_splitk(tensor(x_, DType::BF16, {kK, t}), w, planes, buffers_.stream());
        }),
        "Q8 attention input split-K MMA requires T=2..64");
  }
  for (int t : {1, 97}) {
    EXPECT_EQ(linear_test::message_of([&] {
                ops::detail::q8_companion_attn_input_splitk(tensor(x_, DType::BF16, {kK, t}), w, planes,
                                                            buffers_.stream());
              }),
              "Q8 companion attention input split-K MMA requires T=2..96");
  }
}

// The split-K kernels of the fixed four-output parent (exact-token and
// grouped) are built only in their complete-tiles variant: a parent that is
// not whole 16-row tiles is refused before anything is launched, not
// computed with complete tiles.
TEST_F(AttnInputQ8Parity, SplitKUnitsRefuseAParentOfIncompleteRowTiles) {
  std::mt19937 rng(5);
  const auto weight = linear_test::random_weight(QType::Q8_G32_FP16, 9208, kK, rng);
  ops::detail::AttnInputPlanes planes;
  for (int t : {2, 48, 64}) {
    SCOPED_TRACE("T " + std::to_string(t));
    EXPECT_THROW(ops::detail::q8_attn_input_splitk(tensor(x_, DType::BF16, {kK, t}), weight->weight, planes,
                                                   buffers_.stream()),
                 std::logic_error);
  }
}

}  // namespace
}  // namespace drelix::emulation
