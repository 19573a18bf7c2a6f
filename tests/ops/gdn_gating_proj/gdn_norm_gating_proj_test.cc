// ops::gdn_norm_gating_proj: the check order, the planner and workspace sizes,
// the arena's rewind, and host results of every plan against a float64
// computation with the plan's rounding points.
#include "ops/gdn_gating_proj/gdn_norm_gating_proj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fused_oracle.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using ops::detail::GdnGatingPlanKind;
using linear_test::message_of;

constexpr std::uint64_t kBase = 0x300000000000ull;
// Gives each index its own 4 GiB slot above kBase, so the small operands used here cannot overlap;
// `skew` moves the start by bytes to plant a misalignment. No memory stands behind these
// addresses, so they suit captured work only.
Tensor at(int index, DType dtype, std::initializer_list<std::int32_t> shape, std::uint64_t skew = 0) {
  return Tensor(kBase + (static_cast<std::uint64_t>(index) << 32) + skew, dtype, shape);
}

class GdnGating : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&device_.stream, cudaStreamNonBlocking), cudaSuccess);
    // The operators refuse a multiprocessor count that is not positive, so the fixture sets one by
    // hand.
    device_.multiprocessor_count = 84;
  }
  void TearDown() override {
    // Queued work must finish before its stream is destroyed.
    cudaStreamSynchronize(device_.stream);
    cudaStreamDestroy(device_.stream);
    // Admission is shared state, so it is reset here for the next test even if this one left it
    // exact.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  drelix::ExecutionDevice device_;
};

// Many of these calls carry a later fault besides the one expected, so the message shows the order
// of the checks: eps, then the weight, then the tensors. Accepted calls are captured and not run,
// because the addresses are fake.
TEST_F(GdnGating, ChecksInOrderFirstFaultWins) {
  linear_test::ExactAdmission exact;
  const auto ab = linear_test::fake_weight(QType::BF16, 96, 5120);
  // 96 rows belong with a hidden size of 5120, so this weight fails on geometry, while ab_fp8 has
  // the right shape and fails on its format.
  const auto ab_narrow = linear_test::fake_weight(QType::BF16, 96, 2048);
  const auto ab_fp8 = linear_test::fake_weight(QType::FP8, 96, 5120);
  const auto a48 = linear_test::fake_weight(QType::BF16, 48, 5120);
  Weight ab_misaligned = ab.weight;
  ab_misaligned.qdata += 8;
  const int t = 3;
  const Tensor x = at(0, DType::BF16, {5120, t}), nw = at(1, DType::BF16, {5120}),
               h = at(2, DType::BF16, {5120, t}), alog = at(3, DType::FP32, {48}),
               dt = at(4, DType::FP32, {48}), g = at(5, DType::FP32, {48, t}),
               beta = at(6, DType::FP32, {48, t});
  // The arena spans fake addresses as well, clear of the operand slots; it only hands out offsets
  // here.
  drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 30});
  auto fused = [&](float eps, const Weight& w, const Tensor& xx, const Tensor& gg, const Tensor& al,
                   const drelix::ExecutionDevice& device) {
    return message_of([&] {
      linear_test::captured_work(device_.stream, [&] {
        ops::gdn_norm_gating_proj(xx, nw, eps, w, al, dt, arena, h, gg, beta, device);
      });
    });
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (float eps : {0.0f, -1e-6f, inf, nan}) {
    // The weight and x are bad too, so naming eps proves that it is tested before them. NaN has to
    // fail along with zero, negative and infinite values.
    EXPECT_EQ(fused(eps, ab_narrow.weight, at(0, DType::FP32, {1}), g, alog, device_),
              "gdn_norm_gating_proj: eps must be positive and finite");
  }
  // x is still a one-element FP32 tensor here, so the weight is checked before it.
  EXPECT_EQ(fused(1e-6f, ab_narrow.weight, at(0, DType::FP32, {1}), g, alog, device_),
            "gdn_gating_proj: unsupported ab_weight geometry");
  EXPECT_EQ(fused(1e-6f, ab_fp8.weight, at(0, DType::FP32, {1}), g, alog, device_),
            "gdn_gating_proj: invalid ab_weight");
  EXPECT_EQ(fused(1e-6f, ab_misaligned, x, g, alog, device_), "gdn_gating_proj: invalid ab_weight");
  EXPECT_EQ(fused(1e-6f, ab.weight, at(0, DType::BF16, {5120, t}, 8), g, alog, device_),
            "gdn_norm_gating_proj: invalid x");
  EXPECT_EQ(fused(1e-6f, ab.weight, x, at(5, DType::BF16, {48, t}), alog, device_),
            "gdn_norm_gating_proj: invalid g");
  drelix::ExecutionDevice no_sms = device_;
  no_sms.multiprocessor_count = 0;
  EXPECT_EQ(fused(1e-6f, ab.weight, x, g, at(3, DType::FP32, {48}, 4), no_sms),
            "gdn_norm_gating_proj: execution multiprocessor count must be positive");
  // FP32 operands need 4-byte alignment only.
  EXPECT_EQ(fused(1e-6f, ab.weight, x, g, at(3, DType::FP32, {48}, 4), device_), "no exception");

  // Separate form: hidden 2048 fails at the first tensor, then the weights.
  auto separate = [&](const Tensor& xx, const Weight& a, const Weight& b) {
    return message_of([&] {
      linear_test::captured_work(device_.stream, [&] {
        ops::gdn_norm_gating_proj(xx, nw, 1e-6f, a, b, alog, dt, arena, h, g, beta, device_);
      });
    });
  };
  const auto a32 = linear_test::fake_weight(QType::BF16, 32, 2048);
  EXPECT_EQ(separate(at(0, DType::BF16, {2048, t}), a32.weight, a32.weight),
            "gdn_norm_gating_proj: invalid x");
  // The separate form wants 48 rows in each weight, so the combined 96-row one is refused as
  // a_weight.
  EXPECT_EQ(separate(x, ab.weight, a48.weight), "gdn_gating_proj: invalid a_weight");
  EXPECT_EQ(separate(x, a48.weight, ab_fp8.weight), "gdn_gating_proj: invalid b_weight");
  EXPECT_EQ(separate(x, a48.weight, a48.weight), "no exception");
  // Neither the refused calls nor the captured ones may leave scratch allocated.
  EXPECT_EQ(arena.offset(), 0u);
}

TEST(GdnGatingPlan, PlansAndWorkspaceSizes) {
  linear_test::ExactAdmission exact;
  struct Case {
    int heads, k, t;
    GdnGatingPlanKind kind;
    int splits;
    bool full;
    std::uint64_t bytes;
  };
  // Bytes are T * rows * splits * 4, with rows twice the heads: 43 * 96 * 8 * 4 = 132096 and 17 *
  // 64 * 16 * 4 = 69632. A single split needs no scratch, as at T = 5000, and the fused split-K
  // plan takes 2048 bytes more: 16 * 64 * 32 * 4 + 2048 = 133120. In the NormThenProject cases
  // `full` is set where T fills whole tiles, 128 or 64.
  for (const Case& c : std::vector<Case>{
           {48, 5120, 42, GdnGatingPlanKind::FusedNormGating, 1, false, 0},
           {48, 5120, 43, GdnGatingPlanKind::NormThenProject, 8, false, 132096},
           {48, 5120, 128, GdnGatingPlanKind::NormThenProject, 8, true, 393216},
           {48, 5120, 129, GdnGatingPlanKind::NormThenProject, 8, false, 396288},
           {48, 5120, 5000, GdnGatingPlanKind::NormThenProject, 1, false, 0},
           {32, 2048, 16, GdnGatingPlanKind::FusedNormSplitK, 32, false, 133120},
           {32, 2048, 17, GdnGatingPlanKind::NormThenProject, 16, false, 69632},
           {32, 2048, 64, GdnGatingPlanKind::NormThenProject, 16, true, 262144},
           {32, 2048, 65, GdnGatingPlanKind::NormThenProject, 16, false, 266240},
           {32, 2048, 3000, GdnGatingPlanKind::NormThenProject, 2, false, 1536000},
       }) {
    SCOPED_TRACE(std::to_string(c.heads) + " T " + std::to_string(c.t));
    const ops::detail::GdnGatingPlan plan = ops::detail::plan_gdn_gating(c.heads, c.k, c.t);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.splits, c.splits);
    EXPECT_EQ(plan.full_tiles, c.full);
    EXPECT_EQ(plan.total_bytes, c.bytes);
  }
  EXPECT_EQ(ops::gdn_gating_workspace(48, 5120, 1, 42), 0u);
  EXPECT_EQ(ops::gdn_gating_workspace(48, 5120, 1, 43), 132096u);
  // The result is the maximum over the interval and not the size at its upper end. The large T
  // values run unsplit and need nothing, while T = 1024 at eight splits needs 1024 * 3072 =
  // 3145728 bytes.
  EXPECT_EQ(ops::gdn_gating_workspace(48, 5120, 1, 100000), 3145728u);
  EXPECT_EQ(ops::gdn_gating_workspace(32, 2048, 1, 16), 133120u);
  // Here the upper end is the peak: 127 * 4096 = 520192.
  EXPECT_EQ(ops::gdn_gating_workspace(32, 2048, 17, 127), 520192u);
  EXPECT_EQ(ops::gdn_gating_workspace(32, 2048, 1, 4096), 2097152u);
  EXPECT_EQ(message_of([] { ops::gdn_gating_workspace(32, 2048, 0, 5); }),
            "BF16 GDN gating: invalid column interval");
  EXPECT_EQ(message_of([] { ops::gdn_gating_workspace(32, 2048, 6, 5); }),
            "BF16 GDN gating: invalid column interval");
  EXPECT_EQ(message_of([] { ops::gdn_gating_workspace(40, 5120, 1, 8); }),
            "BF16 GDN gating: exact problem or column count is not admitted");
}

// Host results: h, g and beta of every plan against float64.
class GdnGatingResults : public GdnGating {
 protected:
  // `rounded_input` tells the oracle whether the plan projects an input that was rounded to BF16.
  // The oracle must round at the same point, because the tolerances on g and beta are much finer
  // than BF16 precision. `separate` picks the overload with two weights.
  void check(int heads, int k, int t, bool separate, bool rounded_input) {
    // The seed depends on the case alone, so a failing case can be repeated by itself.
    std::mt19937 rng(static_cast<unsigned>(heads * 1000 + t));
    auto ab = linear_test::random_weight(QType::BF16, 2 * heads, k, rng);
    auto a_only = linear_test::random_weight(QType::BF16, heads, k, rng);
    auto b_only = linear_test::random_weight(QType::BF16, heads, k, rng);
    const std::vector<std::uint16_t> x = fused_test::random_bf16(static_cast<std::size_t>(k) * t, rng, 2.0f);
    const std::vector<std::uint16_t> nw = fused_test::random_bf16(static_cast<std::size_t>(k), rng, 0.5f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> alog(static_cast<std::size_t>(heads)), dt(alog.size());
    // With alog between -1 and 1, the factor exp(alog) stays between about 0.37 and 2.72.
    for (std::size_t j = 0; j < alog.size(); ++j) alog[j] = unit(rng), dt[j] = 2.0f * unit(rng);
    std::vector<std::uint16_t> h(x.size());
    std::vector<float> g(static_cast<std::size_t>(heads) * t), beta(g.size());
    auto addr = [](const auto& v) { return reinterpret_cast<std::uint64_t>(v.data()); };
    const Tensor xt(addr(x), DType::BF16, {k, t}), nwt(addr(nw), DType::BF16, {k}),
        ht(addr(h), DType::BF16, {k, t});
    const Tensor at_(addr(alog), DType::FP32, {heads}), dtt(addr(dt), DType::FP32, {heads});
    const Tensor gt(addr(g), DType::FP32, {heads, t}), bt(addr(beta), DType::FP32, {heads, t});
    drelix::DeviceArena arena(1 << 22);
    const float eps = 1e-6f;
    if (separate) {
      ops::gdn_norm_gating_proj(xt, nwt, eps, a_only->weight, b_only->weight, at_, dtt, arena, ht, gt, bt,
                                device_);
    } else {
      ops::gdn_norm_gating_proj(xt, nwt, eps, ab->weight, at_, dtt, arena, ht, gt, bt, device_);
    }
    ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    const linear_test::HostWeight& aw = separate ? *a_only : *ab;
    const linear_test::HostWeight& bw = separate ? *b_only : *ab;
    // The combined weight stacks the a rows above the b rows, so b starts at row `heads`.
    const int b_first = separate ? 0 : heads;
    for (int j = 0; j < t; ++j) {
      double squares = 0;
      for (int e = 0; e < k; ++e)
        squares += std::pow(drelix::bf16_to_float(x[static_cast<std::size_t>(j) * k + e]), 2);
      const double inv = 1.0 / std::sqrt(squares / k + eps);
      // Holds the normalised input as the plan under test sees it. For k = 2048 and T = 5 that is
      // the scaled input rounded to BF16 and then multiplied by inv; for k = 5120 and T = 43 it is
      // h as the operator wrote it.
      std::vector<double> xn(static_cast<std::size_t>(k));
      for (int e = 0; e < k; ++e) {
        const std::size_t i = static_cast<std::size_t>(j) * k + e;
        // norm_weight is an offset from one, so a stored zero leaves the input's scale unchanged.
        const double scaled =
            (1.0 + drelix::bf16_to_float(nw[static_cast<std::size_t>(e)])) * drelix::bf16_to_float(x[i]);
        fused_test::expect_bf16_near(h[i], scaled * inv, 10 * std::abs(scaled * inv));
        // Where the plan rounds the normalised input: nowhere, the scaled
        // input, or h itself (checked above).
        xn[static_cast<std::size_t>(e)] =
            !rounded_input ? scaled * inv
            : k == 2048 && t <= 16
                ? drelix::bf16_to_float(drelix::float_to_bf16(static_cast<float>(scaled))) * inv
                : drelix::bf16_to_float(h[i]);
      }
      for (int head = 0; head < heads; ++head) {
        double a = 0, b = 0, ma = 0, mb = 0;
        for (int e = 0; e < k; ++e) {
          const double pa = fused_test::weight_value(aw, head, e) * xn[static_cast<std::size_t>(e)];
          const double pb = fused_test::weight_value(bw, b_first + head, e) * xn[static_cast<std::size_t>(e)];
          // ma and mb add up magnitudes, because the rounding error of a dot product grows with
          // its terms and not with a result in which they may cancel.
          a += pa, b += pb, ma += std::abs(pa), mb += std::abs(pb);
        }
        const double v = a + dt[static_cast<std::size_t>(head)];
        // Above 20 the exact softplus exceeds v by less than 2.1e-9, about exp(-20), so v can
        // stand in for it and exp cannot overflow.
        const double softplus = v > 20 ? v : std::log1p(std::exp(v));
        const double decay = std::exp(static_cast<double>(alog[static_cast<std::size_t>(head)]));
        const std::size_t o = static_cast<std::size_t>(j) * heads + head;
        // The slope of softplus is at most 1, so an error in v reaches g multiplied by at most
        // `decay`, which is why the tolerance carries that factor. For v = 0 and alog = 0, g is
        // -ln 2, about -0.6931.
        EXPECT_NEAR(g[o], -decay * softplus, decay * (2e-5 * ma + 1e-5 * std::abs(v)) + 1e-6);
        // The sigmoid's slope is at most 1/4, so beta needs no factor beyond the term sum.
        EXPECT_NEAR(beta[o], 1.0 / (1.0 + std::exp(-b)), 1e-5 * mb + 1e-6);
      }
    }
  }
};

// No exact-admission guard is held here, which lets the cases with 4 heads and width 256 run. T =
// 43 at 5120 and T = 17 at 2048 are the first values past the fused plans.
TEST_F(GdnGatingResults, EveryPlanMatchesFloat64) {
  check(48, 5120, 3, false, false);  // fused norm-gating, FP32 normalised input
  check(48, 5120, 43, true, true);   // norm, then projection of h (separate weights)
  check(32, 2048, 5, false, true);   // fused-norm split-K, BF16 scaled input
  check(32, 2048, 17, false, true);  // norm, then projection of h
  check(4, 256, 6, true, true);      // the tiny model's layer, structurally admitted
  check(4, 256, 2, false, true);
}

}  // namespace
