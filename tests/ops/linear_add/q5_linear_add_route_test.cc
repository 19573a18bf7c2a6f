// The Q5 linear_add route: the planner's two tables (contiguous over every
// T, both ends of every row), the boundary token counts and the prefix and
// tail cut of code 12, the refusals, and on the host the residual added
// exactly once (NaN sentinels after T), with the 64 x 128 MMA schedule
// rounding the product before the residual is added.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_add/linear_add.h"
#include "ops/linear_add/linear_add_routes.h"
#include "ops/linear_add/q5/q5_linear_add_instances.h"
#include "ops/linear_add/q5/q5_linear_add_plan.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

int code(int k, int t) { return ops::detail::q5_linear_add_plan({5120, k, k, t}).code; }

TEST(Q5LinearAddPlan, TablesCoverEveryTokenCountInOrder) {
  for (const int k : {6144, 17408}) {
    SCOPED_TRACE("K " + std::to_string(k));
    std::int64_t next = 1;
    for (const auto& row : ops::detail::q5_linear_add_routes(k)) {
      EXPECT_EQ(row.first_t, next);
      EXPECT_LE(row.first_t, row.last_t);
      next = static_cast<std::int64_t>(row.last_t) + 1;
      EXPECT_EQ(code(k, row.first_t), row.code);
      EXPECT_EQ(code(k, row.last_t), row.code);
    }
    EXPECT_EQ(next, std::int64_t{kMax} + 1);
  }
}

TEST(Q5LinearAddPlan, BoundaryTokenCountsAndTheTailCut) {
  struct Case {
    int k, t, code;
  };
  for (const Case& c :
       {Case{6144, 4, 0}, {6144, 5, 1},    {6144, 48, 5},   {6144, 49, 4},    {6144, 64, 4},
        {6144, 65, 9},    {6144, 96, 9},   {6144, 97, 7},   {6144, 160, 8},   {6144, 161, 10},
        {6144, 256, 10},  {6144, 257, 11}, {6144, 512, 11}, {6144, 513, 12},  {17408, 49, 6},
        {17408, 64, 6},   {17408, 65, 6},  {17408, 96, 6},  {17408, 513, 12}, {6144, kMax, 12}}) {
    EXPECT_EQ(code(c.k, c.t), c.code) << "K " << c.k << " T " << c.t;
  }
  struct Cut {
    int t, prefix, tail;
  };
  for (const Cut& c : {Cut{513, 512, 1},
                       {704, 512, 192},
                       {705, 705, 0},
                       {1024, 1024, 0},
                       {1100, 1024, 76},
                       {1216, 1024, 192},
                       {kMax, kMax, 0}}) {
    const auto cut = ops::detail::q5_linear_add_split(c.t);
    EXPECT_EQ(cut.prefix, c.prefix) << c.t;
    EXPECT_EQ(cut.tail, c.tail) << c.t;
  }
  // The tails of 1100 and 704.
  EXPECT_EQ(code(6144, 76), 9);
  EXPECT_EQ(code(17408, 76), 6);
  EXPECT_EQ(code(6144, 192), 10);
}

TEST(Q5LinearAddPlan, Refusals) {
  const std::string not_admitted = "q5 linear_add: exact problem or column count is not admitted";
  EXPECT_EQ(message_of([] { ops::detail::q5_linear_add_plan({5120, 6144, 6272, 1}); }), not_admitted);
  EXPECT_EQ(message_of([] { ops::detail::q5_linear_add_plan({2048, 6144, 6144, 1}); }), not_admitted);
  EXPECT_EQ(message_of([] { ops::detail::q5_linear_add_plan({5120, 6144, 6144, 0}); }), not_admitted);
  EXPECT_EQ(message_of([] {
              ops::linear_add_workspace(QType::Q5_G64_FP16, 5120, 6144, ops::ActivationPolicy::A16Only, 0, 4);
            }),
            "linear_add workspace: invalid token interval");
  EXPECT_EQ(message_of([] { ops::detail::q5_linear_add_check_interval(5120, 6144, 6144, 0, 4); }),
            "q5 linear_add: invalid column interval");
  EXPECT_EQ(
      ops::linear_add_workspace(QType::Q5_G64_FP16, 5120, 17408, ops::ActivationPolicy::AllowA4, 1, kMax),
      0u);
}

class Q5LinearAddHost : public drelix::testing::StreamTest {};

TEST_F(Q5LinearAddHost, UnitsRefuseOtherTokenCountsAndStalePlans) {
  const auto w = linear_test::fake_weight(QType::Q5_G64_FP16, 5120, 6144);
  const auto w5120 = linear_test::fake_weight(QType::Q5_G64_FP16, 5120, 5120);
  const auto split2 = [&](const drelix::Weight& weight, int t) {
    return message_of([&] {
      const int columns = t < 1 ? 1 : t;
      ops::detail::q5_linear_add_split2(
          t, {Tensor(linear_test::kFakeX, DType::BF16, {weight.k, columns}), weight,
              Tensor(linear_test::kFakeOut, DType::BF16, {5120, columns}), stream_});
    });
  };
  EXPECT_EQ(split2(w.weight, 0), "q5 linear_add split2: T must be in [1,4]");
  EXPECT_EQ(split2(w.weight, 5), "q5 linear_add split2: T must be in [1,4]");
  EXPECT_EQ(split2(w5120.weight, 2), "q5 linear_add split2: unsupported exact K");
  EXPECT_EQ(message_of([&] {
              ops::detail::q5_linear_add_execute(
                  {4, 0}, Tensor(linear_test::kFakeX, DType::BF16, {6144, 33}), w.weight,
                  Tensor(linear_test::kFakeOut, DType::BF16, {5120, 33}), nullptr, stream_);
            }),
            "q5 linear_add: plan does not match the exact problem");
}

// What code 12 enqueues: the tile-epilogue schedule on the prefix, then the
// tail's own unit (recorded, never run).
TEST_F(Q5LinearAddHost, LongRunsCutATailOnlyWhenItIsShort) {
  const auto w = linear_test::fake_weight(QType::Q5_G64_FP16, 5120, 6144);
  const auto work = [&](int t) {
    return linear_test::captured_work(stream_, [&] {
      ops::linear_add(Tensor(linear_test::kFakeX, DType::BF16, {6144, t}), w.weight,
                      Tensor(linear_test::kFakeOut, DType::BF16, {5120, t}), ops::ActivationPolicy::A16Only,
                      nullptr, stream_);
    });
  };
  const std::string tile = "q5_linear_add_tile_epilogue_reference", other = "linear_reference";
  EXPECT_EQ(work(512), std::vector<std::string>({tile}));
  EXPECT_EQ(work(513), std::vector<std::string>({tile, other}));
  EXPECT_EQ(work(704), std::vector<std::string>({tile, other}));
  EXPECT_EQ(work(705), std::vector<std::string>({tile}));
  EXPECT_EQ(work(1100), std::vector<std::string>({tile, other}));
}

struct Residual {
  std::vector<std::uint16_t> values;
  std::size_t used;
};

Residual random_residual(std::int64_t n, std::int64_t t, std::mt19937& rng) {
  const auto used = static_cast<std::size_t>(n * t);
  Residual r{std::vector<std::uint16_t>(used + static_cast<std::size_t>(n), 0x7fc0), used};  // NaN sentinels
  for (std::size_t i = 0; i < used; ++i)
    r.values[i] = drelix::float_to_bf16(std::uniform_real_distribution<float>(-4, 4)(rng));
  return r;
}

std::vector<std::uint16_t> random_x(std::int64_t k, std::int64_t t, std::mt19937& rng) {
  std::vector<std::uint16_t> x(static_cast<std::size_t>(k * t));
  for (auto& v : x) v = drelix::float_to_bf16(std::uniform_real_distribution<float>(-1, 1)(rng));
  return x;
}

void expect_added_once(const Residual& got, const std::vector<std::uint16_t>& want) {
  std::size_t differing = 0;
  for (std::size_t i = 0; i < got.used; ++i) differing += got.values[i] != want[i];
  EXPECT_EQ(differing, 0u);
  for (std::size_t i = got.used; i < got.values.size(); ++i) ASSERT_EQ(got.values[i], 0x7fc0) << i;
}

// The residual-add units on a small weight (their schedules take any K):
// sliced-K (code 1) and MMA (code 9) equal the reference in their family's
// rounding with the residual added once. The direct SIMT instances are
// compiled for the admitted K only; the emulation parity test runs them.
TEST_F(Q5LinearAddHost, UnitsAddOnceInTheirRounding) {
  using ops::reference::LinearArithmetic;
  std::mt19937 rng(7);
  const int n = 64, k = 512;
  const auto hw = linear_test::random_weight(QType::Q5_G64_FP16, n, k, rng);
  struct Case {
    int code, t;
    LinearArithmetic arithmetic;
  };
  for (const Case& c :
       {Case{1, 5, LinearArithmetic::IntegerGroupFold}, {9, 33, LinearArithmetic::Bf16Weight}}) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    const auto x = random_x(k, c.t, rng);
    Residual r = random_residual(n, c.t, rng);
    std::vector<std::uint16_t> want(r.values.begin(), r.values.begin() + static_cast<std::ptrdiff_t>(r.used));
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = c.t;
    p.out = want.data();
    p.residual = want.data();
    p.out_token_stride = p.residual_token_stride = n;
    p.arithmetic = c.arithmetic;
    ops::reference::linear(p);
    const Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {k, c.t});
    const Tensor rt(reinterpret_cast<std::uint64_t>(r.values.data()), DType::BF16, {n, c.t});
    if (c.code <= 8) {
      ops::detail::launch_q5_linear_add_sliced_k(c.code, xt, hw->weight, rt, stream_);
    } else {
      ops::detail::launch_q5_linear_add_mma(c.code, xt, hw->weight, rt, stream_);
    }
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    expect_added_once(r, want);
  }
}

// The tile-epilogue schedule on a small weight: the product is rounded to
// BF16, then added to the residual and rounded again, which differs from
// one rounding in some elements.
TEST_F(Q5LinearAddHost, TileEpilogueRoundsTheProductFirst) {
  std::mt19937 rng(9);
  const int n = 128, k = 512, t = 130;
  const auto hw = linear_test::random_weight(QType::Q5_G64_FP16, n, k, rng);
  const auto x = random_x(k, t, rng);
  Residual r = random_residual(n, t, rng);
  std::vector<float> product(r.used);
  ops::reference::LinearProblem p;
  p.weight = &hw->weight;
  p.x = x.data();
  p.tokens = t;
  p.out_f32 = product.data();
  p.out_token_stride = n;
  p.arithmetic = ops::reference::LinearArithmetic::Bf16Weight;
  ops::reference::linear(p);
  std::vector<std::uint16_t> twice(r.used), once(r.used);
  for (std::size_t i = 0; i < r.used; ++i) {
    const float old = drelix::bf16_to_float(r.values[i]);
    twice[i] = drelix::float_to_bf16(old + drelix::bf16_to_float(drelix::float_to_bf16(product[i])));
    once[i] = drelix::float_to_bf16(old + product[i]);
  }
  ops::detail::launch_q5_linear_add_mma(
      11, Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {k, t}), hw->weight,
      Tensor(reinterpret_cast<std::uint64_t>(r.values.data()), DType::BF16, {n, t}), stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  expect_added_once(r, twice);
  EXPECT_NE(twice, once);
}

}  // namespace
