// Parity of the paired Q4/Q5 GDN input projection units with the reference
// linear algebra: the independent unit (each parent its own small-T kernel,
// the value/z parent first at T = 4) and the grouped MMA routes at their
// boundary token counts, full and ragged token tiles. The qk parent [4096,
// 5120] writes qkv rows 0..4095; the value/z parent [12288, 5120] the value
// rows 4096..10239 of qkv and z. Launches run the blocks of the rows around
// the plane boundaries and the last rows (the grouped kernel: the last token
// tile only); only those outputs are compared. Only the rows those blocks
// read are filled.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "backend/sim/grid_launch.h"
#include "emulation/gdn_conv_case.h"
#include "emulation/parity.h"
#include "emulation/q4q5_parents.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"

// The host reference of the fused convolution under its own name (the plan
// header declares the emulated kernels' run).
#undef run_q4_q5_gdn_fused_conv
namespace ops::detail {
void run_q4_q5_gdn_fused_conv(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                              const drelix::Weight& value_z_weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream);
}  // namespace ops::detail

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;

constexpr int kK = Q4Q5Parents::kK, kQk = 4096, kValue = 6144, kQkv = 10240, kMaxT = 128;
// Checked rows of each parent: [first, last).
constexpr std::array<int, 2> kQkChecked{4080, 4096};
constexpr std::array<std::array<int, 2>, 2> kValueZChecked{{{6128, 6160}, {12272, 12288}}};

bool meets(std::int64_t first, std::int64_t rows, int lo, int hi) { return first < hi && first + rows > lo; }

class GdnInputQ4Q5Parity : public ::testing::Test {
 protected:
  GdnInputQ4Q5Parity()
      : rng_(9),
        parents_(kQk, 2 * kValue, {{0, 16}, {2032, 2064}, {4080, 4096}},
                 {{0, 16}, {2032, 2064}, {4080, 4096}, {6128, 6160}, {12272, 12288}}, rng_) {
    x_ = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kMaxT, "x");
    fill_bf16(x_, static_cast<std::size_t>(kK) * kMaxT, rng_, -1.0f, 1.0f);
    buffers_.compare_only(x_, {{0, 0, Element::Bytes}});
  }
  ~GdnInputQ4Q5Parity() override { sim::set_block_sample({}); }

  void expect_case(int t, int route) {
    SCOPED_TRACE("T " + std::to_string(t));
    std::array<SmallTRounding, 2> rounding{SmallTRounding{LinearArithmetic::Bf16Weight, {}},
                                           SmallTRounding{LinearArithmetic::Bf16Weight, {}}};
    int first_token = 0, bm = 0, last_tile = 0;
    bool dependent_pair = false;
    if (route == 0) {
      const ops::detail::Q4Q5SmallTPlan plan = ops::detail::plan_q4q5_gdn_independent(t);
      rounding = {q4q5_small_t_rounding(plan.q4), q4q5_small_t_rounding(plan.q5)};
      dependent_pair = plan.q5_first;
    } else {
      const auto& config = ops::detail::rowsplit_grouped_config(ops::detail::q4_q5_gdn_grouped_tile(route));
      bm = config.row_tile;
      last_tile = (t - 1) / config.token_tile;
      first_token = last_tile * config.token_tile;
    }
    sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
      const std::int64_t x = block.x;
      if (kernel.find("rowsplit_grouped_mma_kernel") == std::string::npos) {
        for (const int r : {1, 8, 16}) {
          if (meets(x * r, r, kQkChecked[0], kQkChecked[1])) return true;
          for (const auto& band : kValueZChecked)
            if (meets(x * r, r, band[0], band[1])) return true;
        }
        return false;
      }
      if (static_cast<int>(block.y) != last_tile) return false;
      const std::int64_t qk = kQk / bm, v = kValue / bm;
      for (const std::int64_t b : {qk - 1, qk + v - 1, qk + v})
        if (x == b) return true;
      return false;
    });
    auto* qkv = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kQkv) * t, "qkv");
    auto* z = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kValue) * t, "z");
    std::vector<DeviceBuffers::Range> qkv_ranges, z_ranges;
    for (int c = first_token; c < t; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * kQkv, zt = static_cast<std::size_t>(c) * kValue;
      qkv_ranges.push_back({(at + 4080) * 2, (at + 4096) * 2, Element::Bf16});
      qkv_ranges.push_back({(at + kQkv - 16) * 2, (at + kQkv) * 2, Element::Bf16});
      z_ranges.push_back({zt * 2, (zt + 16) * 2, Element::Bf16});
      if (route == 0) z_ranges.push_back({(zt + kValue - 16) * 2, (zt + kValue) * 2, Element::Bf16});
    }
    // qkv holds rows of both parents, z of the value/z parent only.
    if (!rounding[0].exact() || !rounding[1].exact()) buffers_.tolerate(qkv, Element::Bf16, 2e-3, 1.0 / 128);
    if (!rounding[1].exact()) buffers_.tolerate(z, Element::Bf16, 2e-3, 1.0 / 128);
    buffers_.compare_only(qkv, qkv_ranges);
    buffers_.compare_only(z, z_ranges);
    const auto place = [&](std::uint16_t* plane, int rows, int row,
                           const std::vector<std::uint16_t>& values) {
      for (int c = 0; c < t; ++c) plane[static_cast<std::size_t>(c) * rows + row] = values[c];
    };
    const std::uint64_t triggers = sim::dependent_launch_triggers();
    buffers_.expect_parity(
        [&] {
          parents_.reference(
              0, kQkChecked[0], kQkChecked[1], x_, t, rounding[0].arithmetic,
              [&](int r, const std::vector<std::uint16_t>& v) { place(qkv, kQkv, r, v); }, rounding[0].lanes);
          for (const auto& band : kValueZChecked) {
            parents_.reference(
                1, band[0], band[1], x_, t, rounding[1].arithmetic,
                [&](int r, const std::vector<std::uint16_t>& v) {
                  if (r < kValue) {
                    place(qkv, kQkv, kQk + r, v);
                  } else {
                    place(z, kValue, r - kValue, v);
                  }
                },
                rounding[1].lanes);
          }
        },
        [&] {
          ops::detail::emulated_run_q4_q5_gdn_input(
              route, tensor(x_, DType::BF16, {kK, t}), parents_.parent(0), parents_.parent(1),
              tensor(qkv, DType::BF16, {kQkv, t}), tensor(z, DType::BF16, {kValue, t}), buffers_.stream());
        });
    // Only the T = 4 pair runs as a dependent pair, its first kernel letting
    // the second start.
    EXPECT_EQ(sim::dependent_launch_triggers() > triggers, dependent_pair);
    sim::set_block_sample({});
  }

  std::mt19937 rng_;
  Q4Q5Parents parents_;
  DeviceBuffers buffers_;
  std::uint16_t* x_ = nullptr;
};

// The unit's own instances (the T = 4 pair, the Q5 direct SIMT for 10, the
// 8-token SIMT of both parents from 13) and its shared ones at their edges
// (the attention input's test runs every T of those).
TEST_F(GdnInputQ4Q5Parity, IndependentUnitOfBothParents) {
  for (const int t : {1, 4, 6, 7, 10, 11, 13}) expect_case(t, 0);
}

// The three-job launch (the 32-token tile runs in the attention input's
// test; the band edges are the plan's, tested without a device).
TEST_F(GdnInputQ4Q5Parity, GroupedRoutes) {
  struct Case {
    int t, route;
  };
  for (const Case& c : {Case{33, 2}, Case{65, 3}, Case{128, 3}}) expect_case(c.t, c.route);
}

// The fused snapshot and record forms of one row: every W each form serves
// (a kernel pair compiled for each), valid counts below W and zero, the
// history slot in place (W = 1) and elsewhere.
// Compared: the sampled channels of query, key, value, the record columns
// and every tap of every state slot, and the sampled z rows.
TEST_F(GdnInputQ4Q5Parity, FusedConvolutionFormsOfOneRow) {
  std::mt19937 rng(17);
  // Rows per block: 1, 2 (the Q5 direct SIMT for W = 5), 8 and 16.
  sim::set_block_sample([&](const std::string&, const dim3& block) {
    const std::int64_t x = block.x;
    for (const int r : {1, 2, 8, 16}) {
      for (const auto& band :
           {std::array<int, 2>{0, 16}, std::array<int, 2>{2032, 2064}, std::array<int, 2>{4080, 4096},
            std::array<int, 2>{6128, 6160}, std::array<int, 2>{12272, 12288}}) {
        if (meets(x * r, r, band[0], band[1])) return true;
      }
    }
    return false;
  });
  for (const GdnConvCase& c :
       {GdnConvCase{1, true, -1, 3}, GdnConvCase{2, true, 0, 8}, GdnConvCase{2, false, -1, 0},
        GdnConvCase{3, false, 1, 0}, GdnConvCase{3, true, -1, 0}, GdnConvCase{5, true, 2, 8},
        GdnConvCase{5, false, 4, 0}, GdnConvCase{6, false, -1, 0}, GdnConvCase{6, true, 6, 2}}) {
    SCOPED_TRACE("W " + std::to_string(c.w) + (c.snapshot ? " snapshot" : " record") + " valid " +
                 std::to_string(c.valid));
    Tensor zt;
    const ops::detail::GdnConvOperands conv = make_gdn_conv_case(
        buffers_, c, {{0, 16}, {2032, 2064}, {4080, 4112}, {10224, 10240}}, {{0, 16}, {6128, 6144}}, rng, zt);
    const Tensor xt = tensor(x_, DType::BF16, {kK, c.w, 1});
    const std::uint64_t triggers = sim::dependent_launch_triggers();
    buffers_.expect_parity(
        [&] {
          ops::detail::run_q4_q5_gdn_fused_conv(xt, parents_.parent(0), parents_.parent(1), zt, conv,
                                                buffers_.stream());
        },
        [&] {
          ops::detail::emulated_run_q4_q5_gdn_fused_conv(xt, parents_.parent(0), parents_.parent(1), zt, conv,
                                                         buffers_.stream());
        });
    // The pair's first kernel lets its dependent start.
    EXPECT_GT(sim::dependent_launch_triggers(), triggers);
  }
  EXPECT_EQ(linear_test::message_of([&] {
              ops::detail::emulated_run_q4_q5_gdn_fused_conv(tensor(x_, DType::BF16, {kK, 4, 1}),
                                                             parents_.parent(0), parents_.parent(1), Tensor(),
                                                             {}, buffers_.stream());
            }),
            "Q4/Q5 projection-epilogue GDN conv requires T=1..3 or 5..6");
}

}  // namespace
}  // namespace drelix::emulation
