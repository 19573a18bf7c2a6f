// ops::linear_add computing on the host backend: residual + W x with one BF16
// rounding, against a float64 computation, for the test model's formats and
// the A8 path; under exact admission the tiny shapes are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fused_oracle.h"
#include "ops/linear_add/linear_add.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using ops::ActivationPolicy;

// Unlike the captured checks, these calls run on real host memory, and the results are compared
// element by element.
class LinearAddResults : public drelix::testing::StreamTest {
 protected:

  // Runs the call and checks every element against residual + W x.
  void check(const linear_test::HostWeight& hw, int t, ActivationPolicy policy, drelix::DeviceArena* arena,
             std::mt19937& rng, bool a8_planes = false, int row_step = 1) {
    const int n = hw.weight.rows, k = hw.weight.k;
    const std::vector<std::uint16_t> x = fused_test::random_bf16(static_cast<std::size_t>(k) * t, rng);
    // The old residual is kept, since the call overwrites it and the oracle needs it as the
    // starting value.
    const std::vector<std::uint16_t> before =
        fused_test::random_bf16(static_cast<std::size_t>(n) * t, rng, 4.0f);
    std::vector<std::uint16_t> residual = before;
    ops::linear_add(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {k, t}), hw.weight,
                    Tensor(reinterpret_cast<std::uint64_t>(residual.data()), DType::BF16, {n, t}), policy,
                    arena, stream_);
    // Both the residual and the scratch planes are read below, so the enqueued work must have
    // finished.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    fused_test::Activations a = fused_test::from_bf16(x, k, t);
    // On the A8 path the product uses the quantised activations, so an oracle built from x would
    // count the quantisation error as a fault.
    if (a8_planes) {
      // The planes stay readable after the rewind: codes first, then scales.
      const std::uint64_t codes = (arena->base() + 255) / 256 * 256;
      // Repeats the call's carving from an empty arena: codes at the first 256-byte boundary,
      // scales at the next one after t * k bytes. For T 22 and K 6144 that is 135168 bytes on,
      // with no padding.
      a = fused_test::from_a8_planes(codes, codes + (static_cast<std::uint64_t>(t) * k + 255) / 256 * 256, k,
                                     t);
    }
    for (int j = 0; j < t; ++j) {
      for (int r = 0; r < n; r += row_step) {
        const fused_test::Dot d = fused_test::dot(hw, r, a, j);
        const double old = drelix::bf16_to_float(before[static_cast<std::size_t>(j) * n + r]);
        // The old value counts towards the magnitude because it is one more term of the FP32 sum
        // whose error the tolerance covers.
        fused_test::expect_bf16_near(residual[static_cast<std::size_t>(j) * n + r], old + d.value,
                                     d.magnitude + std::abs(old));
      }
    }
  }
};

TEST_F(LinearAddResults, TestModelFormatsAddIntoTheResidual) {
  std::mt19937 rng(7);
  // The tiny model's down projection: 256 rows, 512 features.
  for (QType q :
       {QType::BF16, QType::Q4_G64_FP16, QType::Q5_G64_FP16, QType::Q8_G32_FP16, QType::FP8, QType::NVFP4}) {
    SCOPED_TRACE(static_cast<int>(q));
    auto hw = linear_test::random_weight(q, 256, 512, rng);
    drelix::DeviceArena arena(1 << 20);
    // check is left on its default oracle, which uses x itself, so a call that quantised these
    // activations would be measured against unquantised values.
    for (int t : {1, 3, 9}) check(*hw, t, ActivationPolicy::AllowA4, &arena, rng);
    EXPECT_EQ(arena.offset(), 0u);
  }
}

TEST_F(LinearAddResults, Fp8A8PathMultipliesTheQuantisedActivations) {
  std::mt19937 rng(8);
  // T 22 is the first token count that takes the A8 path at K 6144. With a row step of 61 the
  // oracle visits 84 rows, 1848 elements instead of 112640.
  auto hw = linear_test::random_weight(QType::FP8, 5120, 6144, rng);
  drelix::DeviceArena arena(1 << 20);
  // Every 61st row keeps the float64 oracle cheap at this shape.
  check(*hw, 22, ActivationPolicy::AllowA8, &arena, rng, /*a8_planes=*/true, /*row_step=*/61);
  EXPECT_EQ(arena.offset(), 0u);
}

TEST_F(LinearAddResults, ExactAdmissionRefusesUnlistedShapes) {
  // The same 256 x 512 weights are accepted in the first test of this fixture, so the refusal
  // comes from the admission mode alone.
  linear_test::ExactAdmission exact;
  std::mt19937 rng(9);
  std::vector<std::uint16_t> x(512 * 2), r(256 * 2);
  const Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {512, 2});
  const Tensor rt(reinterpret_cast<std::uint64_t>(r.data()), DType::BF16, {256, 2});
  const std::vector<std::pair<QType, const char*>> cases = {
      {QType::BF16, "linear_add: unsupported BF16 shape"},
      {QType::Q4_G64_FP16, "q4 linear_add: unsupported shape or token extent"},
      {QType::Q5_G64_FP16, "linear_add: unsupported Q5 shape"},
      {QType::Q8_G32_FP16, "linear_add: unsupported Q8 shape"},
      {QType::FP8, "fp8 linear_add: unsupported weight shape"},
      {QType::NVFP4, "nvfp4 linear_add: unsupported weight shape"}};
  for (const auto& [q, message] : cases) {
    auto hw = linear_test::random_weight(q, 256, 512, rng);
    try {
      ops::linear_add(xt, hw->weight, rt, ActivationPolicy::A16Only, nullptr, stream_);
      // Non-fatal, so the remaining formats are still tried after one is wrongly accepted.
      ADD_FAILURE() << "accepted " << static_cast<int>(q);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
