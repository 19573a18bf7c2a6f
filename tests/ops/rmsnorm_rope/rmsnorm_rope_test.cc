// ops::rmsnorm_rope on the host backend: the plan, the entry checks in their
// order, the result against a double-precision norm and rotation, and equal
// eager / deferred / captured execution.
#include "ops/rmsnorm_rope/rmsnorm_rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/launcher_ops/op_test_support.h"
#include "ops/rmsnorm_rope/launch_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using testing::bf16_close;
using testing::sample_values;

// W 16 and B 8 are the largest pair the entry accepts, so the grid's 128 is 16 * 8 tokens. The 40
// heads of a token (32 q, 8 k) spread over 5 groups, 8 heads each.
TEST(RmsNormRopePlan, OneBlockRowPerTokenAndFiveHeadGroups) {
  const auto plan = detail::plan_rmsnorm_rope(16, 8);
  EXPECT_STREQ(plan.launch.kernel, "rmsnorm_rope_d128_kernel<true>");
  EXPECT_EQ(plan.launch.grid, (LaunchDim{128, 5, 1}));
  EXPECT_EQ(plan.launch.block, (LaunchDim{256, 1, 1}));
}

class RmsNormRopeTest : public testing::OpTest {
 protected:
  static constexpr int kW = 2;
  static constexpr int kB = 3;
  static constexpr int kT = kW * kB;
  void SetUp() override {
    testing::OpTest::SetUp();
    q_v_ = sample_values(128 * 32 * kT, 3.0f, 1);
    k_v_ = sample_values(128 * 8 * kT, 3.0f, 2);
    qw_v_ = sample_values(128, 1.5f, 3);
    kw_v_ = sample_values(128, 1.5f, 4);
    q_ = bf16_buffer(q_v_);
    k_ = bf16_buffer(k_v_);
    qw_ = bf16_buffer(qw_v_);
    kw_ = bf16_buffer(kw_v_);
    pos_ = alloc<std::int32_t>(kT);
    // Token 0 gets position 0, where the rotation is the identity and the norm shows alone. Odd
    // tokens land far out (t = 1 gives 50097, t = 2 gives 194), so large angles are covered too.
    for (int t = 0; t < kT; ++t) pos_[t] = t == 0 ? 0 : 97 * t + 50000 * (t % 2);
  }
  // The op overwrites q and k in place, so a test that runs it more than once has to restore both
  // from the float copies first.
  void reset_heads() {
    for (std::size_t i = 0; i < q_v_.size(); ++i) q_[i] = drelix::float_to_bf16(q_v_[i]);
    for (std::size_t i = 0; i < k_v_.size(); ++i) k_[i] = drelix::float_to_bf16(k_v_[i]);
  }
  Tensor positions() const { return tensor(pos_, DType::I32, {kW, kB}); }
  Tensor q() const { return bf16(q_, {128, 32, kW, kB}); }
  Tensor k() const { return bf16(k_, {128, 8, kW, kB}); }
  Tensor qw() const { return bf16(qw_, {128}); }
  Tensor kw() const { return bf16(kw_, {128}); }

  std::vector<float> q_v_, k_v_, qw_v_, kw_v_;
  std::uint16_t *q_ = nullptr, *k_ = nullptr, *qw_ = nullptr, *kw_ = nullptr;
  std::int32_t* pos_ = nullptr;
};

TEST_F(RmsNormRopeTest, NormalisesAndRotatesEveryHead) {
  rmsnorm_rope(positions(), qw(), kw(), q(), k(), stream_);
  sync();
  for (int t = 0; t < kT; ++t) {
    for (int h = 0; h < 40; ++h) {
      const bool is_q = h < 32;
      const std::vector<float>& src = is_q ? q_v_ : k_v_;
      const std::vector<float>& w = is_q ? qw_v_ : kw_v_;
      // Heads are stored token by token, 128 values each. Head index 33 of token 1 is k head 1, so
      // its base is (1 * 8 + 33 - 32) * 128 = 1152 in the k buffer.
      const std::size_t base = is_q ? (static_cast<std::size_t>(t) * 32 + h) * 128
                                    : (static_cast<std::size_t>(t) * 8 + h - 32) * 128;
      const std::uint16_t* got = (is_q ? q_ : k_) + base;
      double s = 0;
      for (int i = 0; i < 128; ++i) s += double(src[base + i]) * src[base + i];
      // The norm is taken over the whole 128-value head, before the weight is applied; the 1e-6
      // keeps the factor finite for an all-zero head.
      const double r = 1.0 / std::sqrt(s / 128 + 1e-6);
      for (int i = 0; i < 64; ++i) {
        // Element i pairs with i + 64, not with its neighbour. Pair 0 turns by the position itself
        // in radians, while pair 32 turns by position * 1e7^-0.5, about 0.000316 times the
        // position.
        const double angle = pos_[t] * std::pow(1e7, -2.0 * i / 128);
        const double a = src[base + i] * r * w[i];
        const double b = src[base + i + 64] * r * w[i + 64];
        const double ea = a * std::cos(angle) - b * std::sin(angle);
        const double eb = a * std::sin(angle) + b * std::cos(angle);
        // The two products can nearly cancel, leaving a result far smaller than its inputs, for
        // which a relative check is too strict. This bound scales with the inputs instead: a = b =
        // 1 allows 0.004.
        const double tol = 2e-3 * (std::fabs(a) + std::fabs(b));
        const float ga = drelix::bf16_to_float(got[i]);
        const float gb = drelix::bf16_to_float(got[i + 64]);
        ASSERT_TRUE(bf16_close(ga, ea, 1.0) || std::fabs(ga - ea) <= tol)
            << "token " << t << " head " << h << " pair " << i << ": " << ga << " vs " << ea;
        ASSERT_TRUE(bf16_close(gb, eb, 1.0) || std::fabs(gb - eb) <= tol)
            << "token " << t << " head " << h << " pair " << i << ": " << gb << " vs " << eb;
      }
    }
  }
}

// Most calls carry further faults that belong to later checks, so the message shows which check
// comes first and not just that the call is refused. Keep those extra faults when adding a case.
TEST_F(RmsNormRopeTest, EntryChecksRunInOrder) {
  Tensor q_w17 = q();
  q_w17.ne[2] = 17;
  Tensor q_b9 = q();
  q_b9.ne[3] = 9;
  Tensor q_f32 = q();
  q_f32.dtype = DType::FP32;
  Tensor k_heads = k();
  k_heads.ne[1] = 9;
  Tensor qw_misaligned = qw();
  // Two bytes is still a whole BF16 element, so the refusal shows that a weight needs stricter
  // alignment than its element size.
  qw_misaligned.data += 2;
  Tensor kw_null = kw();
  kw_null.data = 0;
  // Same element count and type as the valid tensor; the missing [W, B] shape is what gets
  // refused.
  const Tensor pos_wrong = tensor(pos_, DType::I32, {kT});
  Tensor pos_f32 = positions();
  pos_f32.dtype = DType::FP32;
  // k overlapping the q norm weight, q overlapping k.
  const Tensor k_on_qw = bf16(qw_, {128, 8, kW, kB});
  // Starts at q's second head and lies wholly inside the q buffer.
  const Tensor k_on_q = bf16(q_ + 128, {128, 8, kW, kB});

  expect_error([&] { rmsnorm_rope(pos_f32, qw(), kw(), q_w17, k_heads, stream_); },
               "rmsnorm_rope: pair W must be 2..16");
  expect_error([&] { rmsnorm_rope(pos_f32, qw(), kw(), q_b9, k_heads, stream_); },
               "rmsnorm_rope: pair B must be 1..8");
  expect_error([&] { rmsnorm_rope(pos_f32, qw(), kw(), q_f32, k_heads, stream_); },
               "rmsnorm_rope: invalid q");
  expect_error([&] { rmsnorm_rope(pos_f32, qw_misaligned, kw(), q(), k_heads, stream_); },
               "rmsnorm_rope: invalid k");
  expect_error([&] { rmsnorm_rope(pos_f32, qw_misaligned, kw_null, q(), k(), stream_); },
               "rmsnorm_rope: invalid q norm weight");
  expect_error([&] { rmsnorm_rope(pos_f32, qw(), kw_null, q(), k(), stream_); },
               "rmsnorm_rope: invalid k norm weight");
  expect_error([&] { rmsnorm_rope(pos_wrong, qw(), kw(), q(), k_on_q, stream_); },
               "rmsnorm_rope: invalid positions");
  expect_error([&] { rmsnorm_rope(positions(), qw(), kw(), q(), k_on_q, stream_); },
               "rmsnorm_rope: pair mutable tensors overlap another operand");
  expect_error([&] { rmsnorm_rope(positions(), qw(), kw(), q(), k_on_qw, stream_); },
               "rmsnorm_rope: pair mutable tensors overlap another operand");
}

TEST_F(RmsNormRopeTest, RunsAlikeEagerDeferredAndCaptured) {
  expect_same_in_all_modes([&] { reset_heads(); },
                           [&] { rmsnorm_rope(positions(), qw(), kw(), q(), k(), stream_); },
                           [&] {
                             // Both outputs are joined into one vector, q first, so a difference
                             // between modes in either tensor fails the comparison.
                             auto out = raw(q_, q_v_.size());
                             const auto ks = raw(k_, k_v_.size());
                             out.insert(out.end(), ks.begin(), ks.end());
                             return out;
                           });
}

}  // namespace
}  // namespace ops
