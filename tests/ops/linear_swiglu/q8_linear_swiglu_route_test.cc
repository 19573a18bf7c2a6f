// The Q8 linear_swiglu route: the planner's tables (contiguous over every
// T, both ends of every row), the boundary token counts, refusals, the
// instance each unit picks (every instance reached), and the host backend
// pairing gate row f with up row N/2 + f in each unit family's rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_swiglu/linear_swiglu.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_instances.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_plan.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"
#include "ops/linear_swiglu/silu.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;
using S = ops::detail::Q8LinearSwiGluSchedule;

S plan(int n, int k, int t) { return ops::detail::q8_linear_swiglu_plan({n, n / 2, k, k, t}); }

TEST(Q8LinearSwiGluPlan, TablesCoverEveryTokenCountAndEdgesPlanTheirRow) {
  for (const auto& [n, k] : {std::pair{12288, 2048}, {34816, 5120}}) {
    std::int64_t next = 1;
    for (const auto& row : ops::detail::q8_linear_swiglu_routes(n, k)) {
      EXPECT_EQ(row.first_t, next);
      next = static_cast<std::int64_t>(row.last_t) + 1;
      EXPECT_EQ(plan(n, k, row.first_t), row.schedule);
      EXPECT_EQ(plan(n, k, row.last_t), row.schedule);
    }
    EXPECT_EQ(next, std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1);
  }
  const std::tuple<int, int, int, S> cases[] = {
      {12288, 2048, 1, S::Decode},         {12288, 2048, 2, S::ExactSplitK},
      {12288, 2048, 48, S::ExactSplitK},   {12288, 2048, 49, S::Mma32x64},
      {12288, 2048, 255, S::Mma32x128},    {12288, 2048, 256, S::Mma64x128},
      {12288, 2048, 257, S::Mma64x64},     {12288, 2048, 560, S::Mma128x80},
      {12288, 2048, 561, S::Mma64x128},    {34816, 5120, 1, S::DFlash2SmallT},
      {34816, 5120, 40, S::DFlash2SmallT}, {34816, 5120, 41, S::Mma32x64K128},
      {34816, 5120, 64, S::Mma64x64K128},  {34816, 5120, 97, S::Mma64x128Wide},
  };
  for (const auto& [n, k, t, want] : cases) EXPECT_EQ(plan(n, k, t), want) << n << " T " << t;
}

TEST(Q8LinearSwiGluPlan, RefusalsAndInstances) {
  const std::string refused = "Q8 LinearSwiGLU: exact problem or column count is not admitted";
  for (const ops::detail::Q8LinearSwiGluProblem& p :
       {ops::detail::Q8LinearSwiGluProblem{12288, 6144, 2048, 2176, 4},
        {12288, 6144, 2048, 2048, 0},
        {12288, 6000, 2048, 2048, 4},
        {34816, 17408, 2048, 2048, 4}}) {
    EXPECT_EQ(message_of([&] { ops::detail::q8_linear_swiglu_plan(p); }), refused);
  }
  using ops::detail::q8_linear_swiglu_instance;
  // Codes 8 and 16 share one instance; the DFlash2 tiles go by 8 tokens.
  EXPECT_EQ(q8_linear_swiglu_instance(S::Mma64x128, 600), q8_linear_swiglu_instance(S::Mma64x128Wide, 600));
  EXPECT_EQ(q8_linear_swiglu_instance(S::DFlash2SmallT, 8), ops::detail::kQ8SwiGluDflash2First);
  EXPECT_EQ(q8_linear_swiglu_instance(S::DFlash2SmallT, 9), ops::detail::kQ8SwiGluDflash2First + 1);
  EXPECT_EQ(q8_linear_swiglu_instance(S::DFlash2SmallT, 41), -1);
  const auto& exact48 = ops::detail::kQ8SwiGluInstances[static_cast<std::size_t>(
      q8_linear_swiglu_instance(S::ExactSplitK, 48))];
  EXPECT_EQ(std::vector<int>(exact48.v.begin(), exact48.v.begin() + 11),
            (std::vector<int>{48, 4, 1, 3, 1, 0, 1, 0, 2048, 48, 1}));
  const auto mma = ops::detail::q8_linear_swiglu_band(q8_linear_swiglu_instance(S::Mma64x96K128, 90)).mma;
  EXPECT_EQ(mma.shared_bytes, 50176u);  // the one instance above 48 KiB
  std::set<int> reached;
  for (const auto& [n, k] : {std::pair{12288, 2048}, {34816, 5120}}) {
    for (int t = 1; t <= 700; ++t) {
      const S s = plan(n, k, t);
      if (s != S::Decode) reached.insert(q8_linear_swiglu_instance(s, t));
    }
  }
  EXPECT_EQ(reached.count(-1), 0u);
  EXPECT_EQ(reached.size(), static_cast<std::size_t>(ops::detail::kQ8SwiGluInstanceCount));
}

class Q8LinearSwiGluHost : public drelix::testing::StreamTest {};

TEST_F(Q8LinearSwiGluHost, UnitsRefuseOutsideTheirRange) {
  const auto w = linear_test::fake_weight(QType::Q8_G32_FP16, 12288, 2048);
  const auto call = [&](auto unit, int t) {
    return message_of([&] {
      unit(Tensor(linear_test::kFakeX, DType::BF16, {2048, t}), w.weight,
           Tensor(linear_test::kFakeOut, DType::BF16, {6144, t}), stream_);
    });
  };
  EXPECT_EQ(call(ops::detail::q8_linear_swiglu_splitk_exact, 49),
            "Q8 LinearSwiGLU exact split-K requires T=2..48");
  EXPECT_EQ(call(ops::detail::q8_dflash2_linear_swiglu_small_t, 41),
            "Q8 DFlash2 LinearSwiGLU small-T: unsupported T");
  auto odd = linear_test::fake_weight(QType::Q8_G32_FP16, 12288, 2048);
  odd.weight.rows = odd.weight.shape[0] = odd.weight.padded_shape[0] = 12287;
  EXPECT_EQ(message_of([&] {
              ops::detail::launch_q8_linear_swiglu_instance(
                  ops::detail::q8_linear_swiglu_instance(S::ExactSplitK, 8),
                  Tensor(linear_test::kFakeX, DType::BF16, {2048, 8}), odd.weight,
                  Tensor(linear_test::kFakeOut, DType::BF16, {6144, 8}), stream_);
            }),
            "Q8 sliced-K row mapping requires complete row pairs");
  EXPECT_EQ(message_of([&] {
              ops::detail::launch_q8_linear_swiglu_instance(
                  ops::detail::q8_linear_swiglu_instance(S::ExactSplitK, 8),
                  Tensor(linear_test::kFakeX, DType::BF16, {2048, 9}), w.weight,
                  Tensor(linear_test::kFakeOut, DType::BF16, {6144, 9}), stream_);
            }),
            "Q8 sliced-K exact tokens differ from the schedule");
}

// Decode, exact split-K and MMA through ops::linear_swiglu on the host:
// every output equals bf16(silu(gate f) x up f) of the reference sums in
// the family's rounding, with gate row f and up row 6144 + f; a zero up row
// gives zero outputs.
TEST_F(Q8LinearSwiGluHost, PairsGateAndUpRowsInEachFamilysRounding) {
  using ops::reference::LinearArithmetic;
  constexpr int kN = 12288, kK = 2048, kF = 6144, kZeroUp = 77;
  std::mt19937 rng(4);
  auto hw = linear_test::random_weight(QType::Q8_G32_FP16, kN, kK, rng);
  auto* codes = reinterpret_cast<std::uint8_t*>(hw->weight.qdata);
  for (int e = 0; e < kK; ++e) codes[static_cast<std::size_t>(kF + kZeroUp) * kK + e] = 0;
  for (const auto& [t, arithmetic] : {std::pair{1, LinearArithmetic::Fp32WeightChain},
                                      {7, LinearArithmetic::IntegerGroupFold},
                                      {70, LinearArithmetic::Bf16Weight}}) {
    SCOPED_TRACE("T " + std::to_string(t));
    std::vector<std::uint16_t> x(static_cast<std::size_t>(kK) * t);
    for (auto& v : x) v = drelix::float_to_bf16(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<float> sums(static_cast<std::size_t>(kN) * t);
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = t;
    p.out_f32 = sums.data();
    p.out_token_stride = kN;
    p.arithmetic = arithmetic;
    ops::reference::linear(p);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(kF) * t + 8, 0x7fc0);
    ops::linear_swiglu(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kK, t}), hw->weight,
                       Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {kF, t}),
                       ops::ActivationPolicy::A16Only, nullptr, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    std::size_t differing = 0;
    for (int j = 0; j < t; ++j) {
      for (int f = 0; f < kF; ++f) {
        const std::size_t s = static_cast<std::size_t>(j) * kN;
        differing +=
            out[static_cast<std::size_t>(j) * kF + f] != ops::swiglu_bf16(sums[s + f], sums[s + kF + f]);
      }
      EXPECT_EQ(drelix::bf16_to_float(out[static_cast<std::size_t>(j) * kF + kZeroUp]), 0.0f);
    }
    EXPECT_EQ(differing, 0u);
    for (std::size_t i = static_cast<std::size_t>(kF) * t; i < out.size(); ++i) EXPECT_EQ(out[i], 0x7fc0);
  }
}

}  // namespace
