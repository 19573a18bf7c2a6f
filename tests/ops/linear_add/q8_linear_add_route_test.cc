// The Q8 linear_add route: the planner's tables (contiguous over every T,
// the boundary token counts of every row), its refusals, the instance each
// unit picks and its schedule, every instance reached, the token slicing of
// the tiled schedules, and the host backend adding W x into the residual
// exactly once in the rounding of each unit's kernel family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_add/linear_add.h"
#include "ops/linear_add/q8/q8_linear_add_instances.h"
#include "ops/linear_add/q8/q8_linear_add_plan.h"
#include "ops/linear_add/q8/q8_linear_add_units.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;
using ops::detail::Q8LinearAddProblem;
using ops::detail::Q8LinearAddSchedule;
using S = Q8LinearAddSchedule;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

S plan(int n, int k, int t) { return ops::detail::q8_linear_add_plan({n, k, k, t}); }

TEST(Q8LinearAddPlan, TablesCoverEveryTokenCountInOrder) {
  for (const auto& [n, k] : {std::pair{2048, 4096}, {2048, 6144}, {5120, 6144}, {5120, 17408}}) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k));
    const auto rows = ops::detail::q8_linear_add_routes(n, k);
    ASSERT_FALSE(rows.empty());
    std::int64_t next = 1;
    for (const auto& row : rows) {
      EXPECT_EQ(row.first_t, next);
      EXPECT_LE(row.first_t, row.last_t);
      next = static_cast<std::int64_t>(row.last_t) + 1;
      // Both ends of every row plan its schedule.
      EXPECT_EQ(plan(n, k, row.first_t), row.schedule);
      EXPECT_EQ(plan(n, k, row.last_t), row.schedule);
    }
    EXPECT_EQ(next, std::int64_t{kInt32Max} + 1);
  }
}

TEST(Q8LinearAddPlan, BoundaryTokenCounts) {
  struct Case {
    int n, k, t;
    S want;
  };
  const Case cases[] = {
      {2048, 6144, 1, S::Gemv},           {2048, 4096, 1, S::Simt},         {2048, 6144, 48, S::ExactSplitK},
      {2048, 6144, 49, S::MediumSplitK},  {2048, 4096, 48, S::ExactSplitK}, {2048, 4096, 49, S::MediumSplitK},
      {2048, 6144, 128, S::MediumSplitK}, {2048, 6144, 129, S::Mma32x128},  {2048, 6144, 192, S::Mma32x96},
      {2048, 6144, 193, S::Mma32x128},    {2048, 6144, 400, S::Mma32x80},   {2048, 6144, 448, S::Mma32x64},
      {2048, 6144, 1024, S::Mma64x128},   {2048, 6144, 1025, S::Mma64x112}, {2048, 6144, 1792, S::Mma64x128},
      {2048, 6144, 1920, S::Mma64x128},   {2048, 6144, 2047, S::Mma64x112}, {2048, 6144, 2048, S::Mma64x128},
      {2048, 6144, 100000, S::Mma64x128}, {2048, 4096, 640, S::Mma32x128},  {2048, 4096, 641, S::Mma64x128},
      {5120, 17408, 64, S::Capacity},     {5120, 17408, 65, S::Grouped},    {5120, 6144, 1, S::Capacity},
      {5120, 6144, kInt32Max, S::Grouped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan(c.n, c.k, c.t), c.want) << c.n << "x" << c.k << " T " << c.t;
  }
}

TEST(Q8LinearAddPlan, RefusesUnadmittedProblemsAndStalePlans) {
  const std::string refused = "q8 linear_add: exact problem or column count is not admitted";
  for (const Q8LinearAddProblem& p :
       {Q8LinearAddProblem{2048, 17408, 17408, 4}, Q8LinearAddProblem{5120, 4096, 4096, 4},
        Q8LinearAddProblem{2048, 4096, 4224, 4}, Q8LinearAddProblem{2048, 4096, 4096, 0},
        Q8LinearAddProblem{2048, 4096, 4096, -5}}) {
    EXPECT_EQ(message_of([&] { ops::detail::q8_linear_add_plan(p); }), refused);
  }
  // A plan for T 48 executed with operands of T 49, before anything runs.
  const auto w = linear_test::fake_weight(QType::Q8_G32_FP16, 2048, 4096);
  const Tensor x(linear_test::kFakeX, DType::BF16, {4096, 49});
  const Tensor out(linear_test::kFakeOut, DType::BF16, {2048, 49});
  EXPECT_EQ(message_of(
                [&] { ops::detail::q8_linear_add_execute(plan(2048, 4096, 48), x, w.weight, out, nullptr); }),
            "q8 linear_add: plan does not match the exact problem");
  EXPECT_EQ(
      ops::linear_add_workspace(QType::Q8_G32_FP16, 5120, 17408, ops::ActivationPolicy::A16Only, 1, 4096),
      0u);
}

// The sliced-K schedule an instance runs: token tile, warps, stages, minimum
// blocks, scale access, caches, activation stage, static K, tokens, exact.
std::vector<int> sliced_values(int index) {
  const auto& v = ops::detail::kQ8AddInstances[static_cast<std::size_t>(index)].v;
  return {v.begin(), v.begin() + 11};
}

TEST(Q8LinearAddUnits, PickTheInstanceOfTheirSchedule) {
  using ops::detail::q8_linear_add_instance;
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::ExactSplitK, 4096, 2)),
            (std::vector<int>{8, 16, 1, 1, 0, 0, 1, 0, 4096, 2, 1}));
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::ExactSplitK, 4096, 4)),
            (std::vector<int>{8, 16, 1, 1, 0, 1, 1, 0, 4096, 4, 1}));
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::ExactSplitK, 4096, 27)),
            (std::vector<int>{32, 8, 1, 2, 1, 1, 1, 0, 4096, 27, 1}));
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::ExactSplitK, 6144, 48)),
            (std::vector<int>{48, 4, 1, 3, 1, 0, 1, 0, 6144, 48, 1}));
  // Capacity bands by T, per static K.
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::Capacity, 6144, 4)),
            (std::vector<int>{8, 8, 1, 2, 0, 0, 1, 2, 6144, 4, 0}));
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::Capacity, 6144, 5))[9], 8);
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::Capacity, 6144, 56))[9], 56);
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::Capacity, 6144, 57))[9], 64);
  EXPECT_EQ(sliced_values(q8_linear_add_instance(S::Capacity, 17408, 64)),
            (std::vector<int>{64, 4, 1, 3, 1, 0, 1, 0, 17408, 64, 0}));
  // Medium: T 65 takes the 80-token launcher; capacity 128 splits at 125.
  const auto grouped = [&](int k, int t) {
    const auto& v =
        ops::detail::kQ8AddInstances[static_cast<std::size_t>(q8_linear_add_instance(S::MediumSplitK, k, t))]
            .v;
    return std::vector<int>{v[0], v[1], v[2], v[5]};
  };
  EXPECT_EQ(grouped(4096, 49), (std::vector<int>{64, 8, 4, 4096}));
  EXPECT_EQ(grouped(6144, 65), (std::vector<int>{80, 8, 2, 6144}));
  EXPECT_EQ(grouped(6144, 66), (std::vector<int>{72, 8, 3, 6144}));
  EXPECT_EQ(grouped(6144, 125), (std::vector<int>{128, 4, 4, 6144}));
  EXPECT_EQ(grouped(6144, 126), (std::vector<int>{128, 4, 8, 6144}));
  // Tiled MMA schedules by code, with their token slices.
  const auto mma = ops::detail::q8_linear_add_band(q8_linear_add_instance(S::Mma48x112, 6144, 1)).mma;
  EXPECT_EQ(mma.row_tile, 48);
  EXPECT_EQ(mma.token_tile, 112);
  EXPECT_EQ(ops::detail::q8_linear_add_slice_tokens(S::Mma48x112) * 65535, 7339920);
  EXPECT_EQ(ops::detail::q8_linear_add_slice_tokens(S::Simt) * 65535, 262140);
  EXPECT_EQ(ops::detail::q8_linear_add_slice_tokens(S::Capacity), 0);
}

TEST(Q8LinearAddUnits, EveryInstanceIsReachedFromTheRouteTables) {
  std::set<int> reached;
  for (const auto& [n, k] : {std::pair{2048, 4096}, {2048, 6144}, {5120, 6144}, {5120, 17408}}) {
    for (std::int64_t t = 1; t <= 2200; ++t) {
      const S s = plan(n, k, static_cast<int>(t));
      const std::int64_t slice = ops::detail::q8_linear_add_slice_tokens(s);
      reached.insert(ops::detail::q8_linear_add_instance(s, k, slice == 0 ? t : std::min(t, slice)));
    }
  }
  EXPECT_EQ(reached.count(-1), 0u);
  EXPECT_EQ(reached.size(), static_cast<std::size_t>(ops::detail::kQ8AddInstanceCount));
}

class Q8LinearAddHost : public drelix::testing::StreamTest {};

TEST_F(Q8LinearAddHost, UnitsRefuseOperandsOutsideTheirInstances) {
  const auto w4096 = linear_test::fake_weight(QType::Q8_G32_FP16, 2048, 4096);
  const auto w5120 = linear_test::fake_weight(QType::Q8_G32_FP16, 2048, 5120);
  const auto w17408 = linear_test::fake_weight(QType::Q8_G32_FP16, 5120, 17408);
  const auto call = [&](auto unit, const drelix::Weight& w, int t) {
    return message_of([&] {
      unit(Tensor(linear_test::kFakeX, DType::BF16, {w.k, t}), w,
           Tensor(linear_test::kFakeOut, DType::BF16, {w.rows, t}), stream_);
    });
  };
  EXPECT_EQ(call(ops::detail::q8_linear_add_splitk_exact, w4096.weight, 1),
            "Q8 linear_add split-K MMA requires exact T=2..48");
  EXPECT_EQ(call(ops::detail::q8_linear_add_splitk_exact, w4096.weight, 49),
            "Q8 linear_add split-K MMA requires exact T=2..48");
  // K 5120 takes the K 4096 table and fails its static K.
  EXPECT_EQ(call(ops::detail::q8_linear_add_splitk_exact, w5120.weight, 8),
            "Q8 sliced-K static K requires matching, padding-free operands");
  EXPECT_EQ(call(ops::detail::q8_linear_add_splitk_medium, w17408.weight, 64),
            "Q8 linear_add medium split-K requires T=49..128");
  EXPECT_EQ(call(ops::detail::q8_linear_add_grouped, w5120.weight, 65),
            "Q8 grouped sliced-K static K requires matching, padding-free operands");
  EXPECT_EQ(call(ops::detail::q8_linear_add_gemv, w4096.weight, 1),
            "Q8 GEMV static K requires matching, padding-free operands");
  auto padded = linear_test::fake_weight(QType::Q8_G32_FP16, 2048, 4096);
  padded.weight.k = 4100;
  padded.weight.padded_shape[1] = 4224;
  EXPECT_EQ(message_of([&] {
              ops::detail::q8_linear_add_mma(
                  S::Mma32x64, Tensor(linear_test::kFakeX, DType::BF16, {4100, 64}), padded.weight,
                  Tensor(linear_test::kFakeOut, DType::BF16, {2048, 64}), stream_);
            }),
            "Q8 MMA requires K aligned to 8 and complete padded K tiles");
}

TEST_F(Q8LinearAddHost, TiledSchedulesSliceLongTokenRuns) {
  // Mma64x128 at T 8388481: a slice of 8388480 tokens and one of 1, never run.
  const auto w = linear_test::fake_weight(QType::Q8_G32_FP16, 2048, 6144);
  const int t = 8388481;
  const auto work = linear_test::captured_work(stream_, [&] {
    ops::linear_add(Tensor(linear_test::kFakeX, DType::BF16, {6144, t}), w.weight,
                    Tensor(linear_test::kFakeOut, DType::BF16, {2048, t}), ops::ActivationPolicy::A16Only,
                    nullptr, stream_);
  });
  EXPECT_EQ(work.size(), 2u);
}

// Every unit family through ops::linear_add on the host: the residual
// equals the reference in the family's rounding with the old value added
// once, and the tokens after T (NaN sentinels) are untouched.
TEST_F(Q8LinearAddHost, EachFamilyAddsOnceInItsRounding) {
  using ops::reference::LinearArithmetic;
  struct Case {
    int n, k, t;
    LinearArithmetic arithmetic;
  };
  const Case cases[] = {
      {2048, 6144, 1, LinearArithmetic::Fp32WeightChain},    // GEMV
      {2048, 4096, 1, LinearArithmetic::Fp32WeightChain},    // SIMT
      {2048, 4096, 2, LinearArithmetic::IntegerGroupFold},   // exact split-K
      {2048, 6144, 49, LinearArithmetic::IntegerGroupFold},  // medium
      {5120, 6144, 5, LinearArithmetic::IntegerGroupFold},   // capacity
      {5120, 6144, 65, LinearArithmetic::IntegerGroupFold},  // grouped
      {2048, 4096, 130, LinearArithmetic::Bf16Weight},       // MMA, partial token tile
  };
  std::mt19937 rng(11);
  std::map<std::pair<int, int>, std::unique_ptr<linear_test::HostWeight>> weights;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T " + std::to_string(c.t));
    auto& hw = weights[{c.n, c.k}];
    if (!hw) hw = linear_test::random_weight(QType::Q8_G32_FP16, c.n, c.k, rng);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(c.k) * c.t);
    for (auto& v : x) v = drelix::float_to_bf16(std::uniform_real_distribution<float>(-1, 1)(rng));
    const std::size_t used = static_cast<std::size_t>(c.n) * c.t;
    std::vector<std::uint16_t> residual(used + static_cast<std::size_t>(c.n), 0x7fc0);  // NaN sentinels
    for (std::size_t i = 0; i < used; ++i)
      residual[i] = drelix::float_to_bf16(std::uniform_real_distribution<float>(-4, 4)(rng));
    std::vector<std::uint16_t> want(residual.begin(), residual.begin() + static_cast<std::ptrdiff_t>(used));
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = c.t;
    p.out = want.data();
    p.out_token_stride = c.n;
    p.residual = want.data();
    p.residual_token_stride = c.n;
    p.arithmetic = c.arithmetic;
    ops::reference::linear(p);
    ops::linear_add(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {c.k, c.t}), hw->weight,
                    Tensor(reinterpret_cast<std::uint64_t>(residual.data()), DType::BF16, {c.n, c.t}),
                    ops::ActivationPolicy::A16Only, nullptr, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < used; ++i) differing += residual[i] != want[i];
    EXPECT_EQ(differing, 0u);
    for (std::size_t i = used; i < residual.size(); ++i) ASSERT_EQ(residual[i], 0x7fc0) << i;
  }
}

}  // namespace
