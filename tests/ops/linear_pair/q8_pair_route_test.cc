// The Q8 linear_pair route: the band tables (contiguous, the boundary token
// counts), the route catalogue (prefix routes, tiles, exact tiling), the
// dispatcher's refusals in order, the K 2048 adjacency rule with row views
// of one parent that are and are not the key/value views, and the launches
// of the tiled and exact-tail routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_pair/linear_pair.h"
#include "ops/linear_pair/q8/q8_pair_plan.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using linear_test::message_of;

std::uint32_t plan(int k, int t) { return ops::detail::plan_q8_pair({1024, k, k, t}); }

TEST(Q8PairPlan, BandsCoverEveryTokenCountAndEdgesPlanTheirRoute) {
  for (const int k : {5120, 2048}) {
    std::int64_t next = 1;
    for (const auto& band : ops::detail::q8_pair_routes(k)) {
      EXPECT_EQ(band.lo, next);
      next = static_cast<std::int64_t>(band.hi) + 1;
      EXPECT_EQ(plan(k, band.lo), band.route);
      EXPECT_EQ(plan(k, band.hi), band.route);
    }
    EXPECT_EQ(next, std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1);
  }
  EXPECT_EQ(plan(5120, 1), 0u);
  EXPECT_EQ(plan(2048, 1), 1u);
  EXPECT_EQ(plan(2048, 641), 39u);
  EXPECT_EQ(plan(2048, 2270), 42u);
  EXPECT_EQ(plan(2048, 2271), 31u);
  for (const ops::detail::Q8PairProblem& p : {ops::detail::Q8PairProblem{1024, 2048, 2176, 4},
                                              {2048, 2048, 2048, 4}, {1024, 4096, 4096, 4}, {1024, 5120, 5120, 0}}) {
    EXPECT_EQ(message_of([&] { ops::detail::plan_q8_pair(p); }),
              "q8 pair: exact problem or column count is not admitted");
  }
}

TEST(Q8PairPlan, RouteCatalogue) {
  using ops::detail::q8_pair_column_tile;
  using ops::detail::q8_pair_exact_tiling;
  using ops::detail::q8_pair_prefix_route;
  const std::uint32_t prefixes[] = {21, 23, 30, 31, 34, 36, 37};
  for (std::uint32_t r = 38; r <= 44; ++r) EXPECT_EQ(q8_pair_prefix_route(r), prefixes[r - 38]);
  EXPECT_EQ(q8_pair_prefix_route(31), 31u);
  EXPECT_EQ(q8_pair_column_tile(1), 1);
  EXPECT_EQ(q8_pair_column_tile(14), 192);
  EXPECT_EQ(q8_pair_column_tile(43), 64);
  EXPECT_EQ(ops::detail::q8_pair_row_tile(34), 96);
  EXPECT_FALSE(q8_pair_exact_tiling(17, {1024, 5120, 5120, 86}));
  EXPECT_TRUE(q8_pair_exact_tiling(18, {1024, 5120, 5120, 1024}));
  EXPECT_EQ(message_of([&] { q8_pair_column_tile(4); }), "q8 pair exact-T schedule has runtime column tile");
  EXPECT_EQ(message_of([&] { q8_pair_column_tile(45); }), "q8 pair: unknown schedule");
  EXPECT_EQ(message_of([&] { ops::detail::q8_pair_row_tile(5); }), "q8 pair: exact schedule has no row tile");
}

// Row views [first, first + 1024) of a [6144, 2048] Q8 parent, as the model
// binding makes them.
Weight row_view(const linear_test::HostWeight& parent, std::uint64_t first) {
  drelix::WeightView view;
  view.shape = {1024, 2048};
  view.regions.push_back({parent.object.get(), first * 2048, (first + 1024) * 2048});
  return drelix::make_native_weight(view, 1.0f);
}

class Q8PairDispatch : public drelix::testing::StreamTest {
 protected:
  static void SetUpTestSuite() {
    std::mt19937 rng(21);
    parent_ = linear_test::random_weight(QType::Q8_G32_FP16, 6144, 2048, rng).release();
  }
  static void TearDownTestSuite() {
    delete parent_;
    parent_ = nullptr;
  }
  std::string refusal(const Weight& first, const Weight& second, int t, std::uint64_t x = linear_test::kFakeX) {
    return message_of([&] {
      ops::detail::dispatch_q8_pair(plan(first.k, t), Tensor(x, DType::BF16, {first.k, t}), first, second,
                                    Tensor(linear_test::kFakeOut, DType::BF16, {1024, t}),
                                    Tensor(linear_test::kFakeOut + (1ull << 32), DType::BF16, {1024, t}),
                                    stream_);
    });
  }
  static inline linear_test::HostWeight* parent_ = nullptr;  // one [6144, 2048] parent for the suite
  const Weight key_ = row_view(*parent_, 4096);
  const Weight value_ = row_view(*parent_, 5120);
};

TEST_F(Q8PairDispatch, AdjacencyRuleOfTheK2048Views) {
  const std::string parent = "q8 pair: [1024,2048] weights must be exact adjacent parent K/V row views";
  // Views of the parent at other rows, in the other order, and two separate
  // matrices (each valid alone) are refused; nothing is launched.
  EXPECT_EQ(refusal(row_view(*parent_, 3072), row_view(*parent_, 4096), 3), parent);
  EXPECT_EQ(refusal(value_, key_, 3), parent);
  const auto a = linear_test::fake_weight(QType::Q8_G32_FP16, 1024, 2048);
  const auto b = linear_test::fake_weight(QType::Q8_G32_FP16, 1024, 2048);
  EXPECT_EQ(refusal(a.weight, b.weight, 3), parent);
  // K 5120 weights may lie anywhere.
  const auto c = linear_test::fake_weight(QType::Q8_G32_FP16, 1024, 5120);
  EXPECT_EQ(refusal(c.weight, c.weight, 3, 1), "q8 pair: requires 16-byte x/out/code and 4-byte scale alignment");
  // Weight shape before placement; misaligned scales per route.
  Weight odd = key_;
  odd.group = 64;
  EXPECT_EQ(refusal(odd, value_, 3), "q8 pair: weights must be matching Q8G32 RowSplit matrices");
  EXPECT_EQ(message_of([&] {
              ops::detail::dispatch_q8_pair(5, Tensor(linear_test::kFakeX, DType::BF16, {2048, 3}), key_, value_,
                                            Tensor(linear_test::kFakeOut, DType::BF16, {1024, 3}),
                                            Tensor(linear_test::kFakeOut, DType::BF16, {1024, 3}), stream_);
            }),
            "q8 pair: plan does not match the exact problem");
}

// Decode, exact, medium and concatenated MMA units: each output equals the
// reference product of its own weight in the unit family's rounding; at
// T 641 the first 640 columns come from the concatenated MMA and the last
// from the decode kernel.
TEST_F(Q8PairDispatch, AdjacentViewsComputeBothProjections) {
  using ops::reference::LinearArithmetic;
  struct Case {
    int t;
    LinearArithmetic arithmetic;
    int tail;  // last columns computed by the decode kernel
  };
  std::mt19937 rng(2);
  for (const Case& c : {Case{1, LinearArithmetic::Fp32WeightChain, 0}, {3, LinearArithmetic::IntegerGroupFold, 0},
                        {33, LinearArithmetic::IntegerGroupFold, 0}, {200, LinearArithmetic::Bf16Weight, 0},
                        {641, LinearArithmetic::Bf16Weight, 1}}) {
    const int t = c.t;
    SCOPED_TRACE("T " + std::to_string(t));
    std::vector<std::uint16_t> x(static_cast<std::size_t>(2048) * t);
    for (auto& v : x) v = drelix::float_to_bf16(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(2048) * t, 0x7fc0);
    ops::linear_pair(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {2048, t}), key_, value_,
                     Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {1024, t}),
                     Tensor(reinterpret_cast<std::uint64_t>(out.data() + 1024 * t), DType::BF16, {1024, t}),
                     stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    for (int half = 0; half < 2; ++half) {
      std::vector<std::uint16_t> want(static_cast<std::size_t>(1024) * t);
      const Weight w = half == 0 ? key_ : value_;
      for (const auto& [first, count, arithmetic] :
           {std::tuple{0, t - c.tail, c.arithmetic}, {t - c.tail, c.tail, LinearArithmetic::Fp32WeightChain}}) {
        if (count == 0) continue;
        ops::reference::LinearProblem p;
        p.weight = &w;
        p.x = x.data() + static_cast<std::size_t>(first) * 2048;
        p.tokens = count;
        p.out = want.data() + static_cast<std::size_t>(first) * 1024;
        p.out_token_stride = 1024;
        p.arithmetic = arithmetic;
        ops::reference::linear(p);
      }
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + half * 1024 * t));
    }
  }
}

TEST_F(Q8PairDispatch, ExactTailRoutesRunThePrefixThenTheTail) {
  // T 641: the concatenated prefix over 640 columns, then the decode column;
  // T 2270: the prefix over 2208 columns, then the medium pair over 62. On
  // the host each unit is one product per weight.
  for (const int t : {641, 2270}) {
    const auto work = linear_test::captured_work(stream_, [&] {
      ops::linear_pair(Tensor(linear_test::kFakeX, DType::BF16, {2048, t}), key_, value_,
                       Tensor(linear_test::kFakeOut, DType::BF16, {1024, t}),
                       Tensor(linear_test::kFakeOut + (1ull << 32), DType::BF16, {1024, t}), stream_);
    });
    EXPECT_EQ(work.size(), 4u) << "T " << t;
  }
}

}  // namespace
