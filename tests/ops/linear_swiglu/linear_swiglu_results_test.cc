// ops::linear_swiglu computing on the host backend against a float64
// computation for the test model's formats: the fused epilogue (silu(g) x u
// in FP32, one rounding), the A8 and A4 paths from their quantised planes, and
// the scratch schedules (BF16-rounded gate and up), BF16 weights; under exact
// admission the tiny shapes (and BF16 weights) are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fused_oracle.h"
#include "ops/linear_swiglu/linear_swiglu.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using ops::ActivationPolicy;

// Which quantised activation planes the chosen route leaves in the arena; check() uses it to
// decide where the expected values take their activations from.
enum class Planes { None, A8, A4 };

// Written in float64 so that its own rounding is negligible beside the BF16 tolerances. For large
// negative v the exponential grows and the result tends to zero.
double silu(double v) { return v / (1.0 + std::exp(-v)); }
// Goes through float first, as the FP32 sums of the op do, then to BF16 and back.
double bf16_round(double v) { return drelix::bf16_to_float(drelix::float_to_bf16(static_cast<float>(v))); }

class LinearSwiGluResults : public drelix::testing::StreamTest {
 protected:
  // Runs the op once on random activations and compares each output with a float64 gate and up
  // product. planes and rounded_halves must describe the route that policy and t select; a wrong
  // value makes the oracle model a different rounding.
  void check(const linear_test::HostWeight& hw, int t, ActivationPolicy policy, Planes planes,
             bool rounded_halves, std::mt19937& rng) {
    const int n = hw.weight.rows, k = hw.weight.k, f = n / 2;
    drelix::DeviceArena arena(1 << 22);
    const std::vector<std::uint16_t> x = fused_test::random_bf16(static_cast<std::size_t>(k) * t, rng);
    // The fill is a BF16 NaN, so an element the op did not write cannot pass for a plausible
    // result.
    std::vector<std::uint16_t> out(static_cast<std::size_t>(f) * t, 0x7fc0);
    ops::linear_swiglu(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {k, t}), hw.weight,
                       Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {f, t}), policy,
                       &arena, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    // The arena is rewound, yet its memory still holds the planes just written. They are read
    // below before anything else allocates from it.
    EXPECT_EQ(arena.offset(), 0u);
    fused_test::Activations a = fused_test::from_bf16(x, k, t);
    // Repeats the arena layout: codes at the first 256-byte boundary, scales at the next boundary
    // after the codes. A4 packs two values per byte, so 6 tokens of 256 features take 768 bytes
    // and the scales start 768 past the codes. A change in the op's carving order or alignment
    // must be made here too.
    const std::uint64_t codes = (arena.base() + 255) / 256 * 256;
    const std::uint64_t code_bytes = static_cast<std::uint64_t>(t) * k / (planes == Planes::A4 ? 2 : 1);
    const std::uint64_t scales = codes + (code_bytes + 255) / 256 * 256;
    // The activations are replaced by what the op actually quantised, so quantisation error is not
    // charged to the tolerance and the check covers the product alone.
    if (planes == Planes::A8) a = fused_test::from_a8_planes(codes, scales, k, t);
    if (planes == Planes::A4)
      a = fused_test::from_a4_planes(codes, scales, k, t, hw.weight.activation_divisor);
    for (int j = 0; j < t; ++j) {
      for (int i = 0; i < f; ++i) {
        // Gate row i pairs with up row i + f: with 1024 rows, output 0 uses rows 0 and 512.
        const fused_test::Dot g = fused_test::dot(hw, i, a, j);
        const fused_test::Dot u = fused_test::dot(hw, i + f, a, j);
        const std::uint16_t got = out[static_cast<std::size_t>(j) * f + i];
        if (rounded_halves) {
          // Gate and up pass through BF16; the FP32 sums may round either
          // way at a boundary: one step of either.
          const double gr = bf16_round(g.value), ur = bf16_round(u.value);
          // The slope of silu stays below 1.1, so one BF16 step in the gate moves the product by
          // at most 1.1 x |u| steps; a step in up is scaled by |silu(g)|.
          fused_test::expect_bf16_within(
              got, silu(gr) * ur,
              1.1 * std::abs(ur) * fused_test::bf16_ulp(gr) + std::abs(silu(gr)) * fused_test::bf16_ulp(ur));
        } else {
          // Same bound with the FP32 summation error in place of a BF16 step. |g| stands in for
          // |silu(g)|, which it is never smaller than, so the tolerance errs on the wide side.
          fused_test::expect_bf16_near(
              got, silu(g.value) * u.value,
              1.1 * std::abs(u.value) * g.magnitude + std::abs(g.value) * u.magnitude);
        }
      }
    }
  }
};

TEST_F(LinearSwiGluResults, TestModelFormatsApplySwiGluToGateAndUp) {
  // One seeded generator feeds all cases in turn, so runs repeat exactly, but inserting a case
  // changes the data of those after it.
  std::mt19937 rng(11);
  // The tiny model's gate/up projection: 2 x 512 rows, 256 features.
  struct Case {
    QType q;
    ActivationPolicy policy;
    int t;
    Planes planes;
    // True for the two scratch cases, Q4 at T = 33 and NVFP4 at T = 17, each one token past the
    // end of a fused band.
    bool rounded_halves;
  };
  for (const Case& c : std::vector<Case>{
           {QType::Q8_G32_FP16, ActivationPolicy::AllowA4, 3, Planes::None, false},
           {QType::Q4_G64_FP16, ActivationPolicy::A16Only, 2, Planes::None, false},
           {QType::Q4_G64_FP16, ActivationPolicy::A16Only, 33, Planes::None, true},
           {QType::FP8, ActivationPolicy::A16Only, 3, Planes::None, false},
           {QType::FP8, ActivationPolicy::AllowA8, 1, Planes::A8, false},
           {QType::FP8, ActivationPolicy::AllowA4, 4, Planes::A8, false},
           {QType::NVFP4, ActivationPolicy::AllowA8, 2, Planes::None, false},
           {QType::NVFP4, ActivationPolicy::A16Only, 17, Planes::None, true},
           {QType::NVFP4, ActivationPolicy::AllowA4, 6, Planes::A4, false},
           // BF16 (small draft models): the permissive host's reference only.
           {QType::BF16, ActivationPolicy::AllowA4, 1, Planes::None, false},
           {QType::BF16, ActivationPolicy::A16Only, 5, Planes::None, false},
       }) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    auto hw = linear_test::random_weight(c.q, 1024, 256, rng);
    check(*hw, c.t, c.policy, c.planes, c.rounded_halves, rng);
  }
}

TEST_F(LinearSwiGluResults, ExactAdmissionRefusesUnlistedShapes) {
  linear_test::ExactAdmission exact;
  std::mt19937 rng(12);
  // Sizes agree with a 1024 x 256 weight at two tokens, so the shape being unlisted is what gets
  // refused.
  std::vector<std::uint16_t> x(256 * 2), out(512 * 2);
  for (QType q : {QType::Q4_G64_FP16, QType::Q8_G32_FP16, QType::FP8, QType::NVFP4, QType::BF16}) {
    auto hw = linear_test::random_weight(q, 1024, 256, rng);
    try {
      // The null arena does not matter here: the shape is refused before a route is picked or
      // scratch is asked for.
      ops::linear_swiglu(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {256, 2}), hw->weight,
                         Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {512, 2}),
                         ActivationPolicy::A16Only, nullptr, stream_);
      // Without this line an accepted call would leave the try block quietly and the test would
      // pass.
      ADD_FAILURE() << "accepted " << static_cast<int>(q);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "linear_swiglu: invalid tensor shape");
    }
  }
  EXPECT_THROW(ops::linear_swiglu_workspace(QType::BF16, 1024, 256, ActivationPolicy::A16Only, 1, 4),
               std::invalid_argument);
}

}  // namespace
