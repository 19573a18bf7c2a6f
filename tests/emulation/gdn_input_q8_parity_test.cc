// Parity of the Q8 GDN input units ([12288, 2048] parent: 8192 qkv channels,
// 4096 z rows) with the reference linear algebra: the plain routes at their
// boundary token counts (decode GEMV, every exact-token band and the
// exact-token kernel of T 11 inside one, the three
// grouped capacities, both MMA variants), the fused convolution forms of
// one row (decode and exact-token snapshots, exact-token records) with valid
// counts below and above W: outputs, z, history slots and record columns;
// and every exact-token kernel of the plain and fused tables once.
// The parent exists only at full size, so launches run the blocks of sampled
// row bands (the first rows of query, key and value, the last channels, the
// first and last z rows) and only those rows are compared. Kernels differ
// from the reference in summation order only (FP32-level, within one BF16
// unit of every rounded value).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/gdn_conv_case.h"
#include "emulation/parity.h"
#include "emulation/q8_row_reference.h"
#include "ops/gdn_input_proj/gdn_conv_plans.h"
#include "ops/gdn_input_proj/gdn_input_proj.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_units.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

// The host reference of the fused convolution under its own name (the plan
// header declares the emulated kernel's run).
#undef run_q8_gdn_input_conv
namespace ops::detail {
void run_q8_gdn_input_conv(int route, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& z, const GdnConvOperands& conv, cudaStream_t stream);
}  // namespace ops::detail

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;

constexpr int kK = 2048, kC = 8192, kZ = 4096, kN = kC + kZ, kSlots = 20, kMaxT = 128;
constexpr std::array<int, 6> kBands = {0, 2048, 4096, 8176, 8192, 12272};  // 16 rows each
// The 64-row MMA tiles are costly to emulate: they run the bands of the
// first tile and of the qkv / z boundary only.
constexpr std::array<int, 3> kMmaBands = {0, 8176, 8192};

std::vector<int> bands_of(bool mma) {
  return mma ? std::vector<int>(kMmaBands.begin(), kMmaBands.end())
             : std::vector<int>(kBands.begin(), kBands.end());
}

bool rows_sampled(const std::vector<int>& bands, int first, int rows) {
  for (const int band : bands) {
    if (first < band + 16 && first + rows > band) return true;
  }
  return false;
}

sim::BlockSample block_sample(std::vector<int> bands) {
  return [bands](const std::string& kernel, const dim3& block) {
    const int x = static_cast<int>(block.x);
    if (kernel.find("q8_a16_gemv_kernel") != std::string::npos) return rows_sampled(bands, 8 * x, 8);
    if (kernel.find("q8_a16_mma_kernel") != std::string::npos) return rows_sampled(bands, 64 * x, 64);
    return rows_sampled(bands, 16 * x, 16);  // sliced-K and grouped
  };
}

// Byte ranges of the sampled rows (below `end`, rebased by `first`) of a
// packed [rows, columns] plane.
std::vector<DeviceBuffers::Range> sampled(const std::vector<int>& bands, int first, int end, int rows,
                                          int columns) {
  std::vector<DeviceBuffers::Range> out;
  for (const int band : bands) {
    if (band < first || band >= end) continue;
    for (int t = 0; t < columns; ++t) {
      const std::size_t at = static_cast<std::size_t>(t) * rows + (band - first);
      out.push_back({at * 2, (at + 16) * 2, Element::Bf16});
    }
  }
  return out;
}

class GdnInputQ8Parity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::mt19937 rng(5);
    weight_ = linear_test::random_weight(QType::Q8_G32_FP16, kN, kK, rng).release();
  }
  static void TearDownTestSuite() {
    delete weight_;
    weight_ = nullptr;
  }

  void SetUp() override {
    std::mt19937 rng(11);
    x_ = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kMaxT, "x");
    fill_bf16(x_, static_cast<std::size_t>(kK) * kMaxT, rng, -1.0f, 1.0f);
    buffers_.compare_only(x_, {{0, 0, Element::Bytes}});
    sim::set_block_sample(block_sample(bands_of(false)));
  }
  void TearDown() override { sim::set_block_sample({}); }

  const Weight& weight() const { return weight_->weight; }

  // The sampled row bands only, into their planes.
  void reference_plain(const std::vector<int>& bands, int t, LinearArithmetic arithmetic, std::uint16_t* qkv,
                       std::uint16_t* z) {
    for (const int band : bands) {
      const bool gate = band >= kC;
      q8_row_reference(weight(), band, 16, x_, t, gate ? z + (band - kC) : qkv + band, gate ? kZ : kC,
                       arithmetic);
    }
  }

  struct PlainCase {
    int t;
    int route;
    LinearArithmetic arithmetic;
  };
  // One plain route at T, on the blocks of `bands` only.
  void expect_plain(const PlainCase& c, const std::vector<int>& bands) {
    SCOPED_TRACE("T " + std::to_string(c.t));
    ASSERT_EQ(ops::detail::q8_gdn_input_route(kK, kC, kZ, kN, kK, c.t), c.route);
    auto* qkv = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kC) * c.t, "qkv");
    auto* z = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kZ) * c.t, "z");
    buffers_.tolerate(qkv, Element::Bf16, 2e-3, 1.0 / 128);
    buffers_.tolerate(z, Element::Bf16, 2e-3, 1.0 / 128);
    sim::set_block_sample(block_sample(bands));
    buffers_.compare_only(qkv, sampled(bands, 0, kC, kC, c.t));
    buffers_.compare_only(z, sampled(bands, kC, kN, kZ, c.t));
    const Tensor xt = tensor(x_, DType::BF16, {kK, c.t});
    const Tensor qt = tensor(qkv, DType::BF16, {kC, c.t}), zt = tensor(z, DType::BF16, {kZ, c.t});
    buffers_.expect_parity(
        [&] { reference_plain(bands, c.t, c.arithmetic, qkv, z); },
        [&] { ops::detail::emulated_run_q8_gdn_input(c.route, xt, weight(), qt, zt, buffers_.stream()); });
  }

  struct FusedCase {
    int w;
    bool snapshot;
    std::int32_t valid;  // < 0: absent
  };
  // One fused convolution call of W columns against the host reference.
  void expect_fused(const FusedCase& c) {
    SCOPED_TRACE("W " + std::to_string(c.w) + (c.snapshot ? " snapshot" : " record") + " valid " +
                 std::to_string(c.valid));
    const std::vector<int> all = bands_of(false);
    sim::set_block_sample(block_sample(all));
    // History slots from the source slot 3: advanced in place.
    GdnConvPlanes p;
    Tensor zt;
    const ops::detail::GdnConvOperands conv = allocate_gdn_conv_case(
        buffers_, GdnConvCase{c.w, c.snapshot, c.valid, 3}, GdnConvGeometry{2048, 4096, kSlots}, rng_, p, zt);
    buffers_.compare_only(p.query, sampled(all, 0, 2048, 2048, c.w));
    buffers_.compare_only(p.key, sampled(all, 2048, 4096, 2048, c.w));
    buffers_.compare_only(p.value, sampled(all, 4096, kC, 4096, c.w));
    buffers_.compare_only(p.z, sampled(all, kC, kN, kZ, c.w));
    buffers_.compare_only(p.record, sampled(all, 0, kC, kC, c.w));
    std::vector<DeviceBuffers::Range> slots;  // every tap of every slot, sampled channels
    for (int s = 0; s < kSlots; ++s) {
      for (const auto& r : sampled(all, 0, kC, kC, 3))
        slots.push_back({r.begin + 2 * 3 * kC * s, r.end + 2 * 3 * kC * s, r.element});
    }
    buffers_.compare_only(p.state, slots);
    const int route = ops::detail::q8_gdn_input_conv_route(c.w, 1);
    const Tensor xt = tensor(x_, DType::BF16, {kK, c.w, 1});
    buffers_.expect_parity(
        [&] { ops::detail::run_q8_gdn_input_conv(route, xt, weight(), zt, conv, buffers_.stream()); },
        [&] {
          ops::detail::emulated_run_q8_gdn_input_conv(route, xt, weight(), zt, conv, buffers_.stream());
        });
  }

  static linear_test::HostWeight* weight_;
  DeviceBuffers buffers_;
  std::uint16_t* x_ = nullptr;
  std::mt19937 rng_{13};
};

linear_test::HostWeight* GdnInputQ8Parity::weight_ = nullptr;

TEST_F(GdnInputQ8Parity, PlainRoutesAtTheirBoundaryTokenCounts) {
  const auto chain = LinearArithmetic::Fp32WeightChain, fold = LinearArithmetic::IntegerGroupFold,
             bf16 = LinearArithmetic::Bf16Weight;
  for (const PlainCase& c :
       {PlainCase{1, 0, chain}, PlainCase{2, 1, fold},  PlainCase{4, 1, fold},  PlainCase{5, 1, fold},
        PlainCase{8, 1, fold},  PlainCase{9, 1, fold},  PlainCase{11, 1, fold}, PlainCase{16, 1, fold},
        PlainCase{17, 1, fold}, PlainCase{24, 1, fold}, PlainCase{25, 1, fold}, PlainCase{32, 1, fold},
        PlainCase{33, 1, fold}, PlainCase{48, 1, fold}, PlainCase{49, 1, fold}, PlainCase{64, 1, fold},
        PlainCase{65, 1, fold}, PlainCase{96, 1, fold}, PlainCase{97, 2, bf16}, PlainCase{128, 2, bf16}}) {
    expect_plain(c, bands_of(c.route == 2));
  }
}

TEST_F(GdnInputQ8Parity, FusedConvolutionFormsOfOneRow) {
  for (const FusedCase& c :
       {FusedCase{1, true, -1}, FusedCase{1, true, 0}, FusedCase{2, true, -1}, FusedCase{8, true, 5},
        FusedCase{9, true, -1}, FusedCase{11, true, 6}, FusedCase{16, true, 40}, FusedCase{2, false, 1},
        FusedCase{11, false, -1}, FusedCase{16, false, -1}}) {
    expect_fused(c);
  }
}

// Every exact-token kernel once: the plain table's T 2..32 on the blocks at
// the qkv / z boundary (the last channels, the first z rows), and the
// snapshot and record tables' W 2..16.
TEST_F(GdnInputQ8Parity, ExactTokenKernelsEachRun) {
  for (int t = 2; t <= ops::detail::kQ8GdnExactPlainLast; ++t)
    expect_plain({t, 1, LinearArithmetic::IntegerGroupFold}, {8176, 8192});
  for (int w = 2; w <= ops::detail::kQ8GdnExactFusedLast; ++w) {
    expect_fused({w, true, -1});
    expect_fused({w, false, -1});
  }
}

TEST_F(GdnInputQ8Parity, ExactTokenTablesRefuseCountsOutsideThem) {
  ops::detail::GdnConvOperands conv;
  const Tensor z;
  for (int t : {1, 17}) {
    const Tensor xt = tensor(x_, DType::BF16, {kK, t});
    EXPECT_EQ(linear_test::message_of([&] {
                ops::detail::q8_gdn_input_splitk_conv_snapshot(xt, weight(), z, conv, buffers_.stream());
              }),
              "Q8 fused GDN input snapshot requires T=2..16");
    EXPECT_EQ(linear_test::message_of([&] {
                ops::detail::q8_gdn_input_splitk_conv_record(xt, weight(), z, conv, buffers_.stream());
              }),
              "Q8 fused GDN input record requires T=2..16");
  }
  for (int t : {1, 97}) {
    const Tensor xt = tensor(x_, DType::BF16, {kK, t});
    EXPECT_EQ(linear_test::message_of(
                  [&] { ops::detail::q8_gdn_input_splitk(xt, weight(), z, z, buffers_.stream()); }),
              "Q8 GDN split-K MMA requires T=2..96");
  }
}

}  // namespace
}  // namespace drelix::emulation
