// The BF16 token-count routes and their band launchers: every band edge of
// the three shape rows against golden tables, every route answer a known
// band and every band reached, the launch geometry at the edges, the bands'
// refusals, and the host backend computing each kind of band in its
// kernel's rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/bf16/bf16_bands.h"
#include "ops/linear/bf16/bf16_template_plan.h"
#include "ops/linear/linear.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;
using ops::detail::LinearLauncher;

std::string band_name(LinearLauncher launcher) {
  return linear_test::band_name(ops::detail::bf16_bands(), launcher);
}

const ops::detail::Bf16Band& band_of(LinearLauncher launcher) {
  for (const auto& entry : ops::detail::bf16_bands()) {
    if (entry.launch == launcher) return entry.band;
  }
  throw std::logic_error("not a band");
}

LinearLauncher route_of(int n, int k, int t) {
  return ops::detail::find_bf16_linear_launcher(n, k, t, ops::ActivationPolicy::A16Only);
}

struct Golden {
  int n, k;
  const char* edges;  // "T:band" at the first and last T of every band
};

const Golden kGolden[] = {
    {14336, 5120,
     "1:n14336_k5120_gemv 2:n14336_k5120_simt2 3:n14336_k5120_simt4 4:n14336_k5120_simt4 "
     "5:n14336_k5120_sliced_k 16:n14336_k5120_sliced_k 17:n14336_k5120_mma_k128 32:n14336_k5120_mma_k128 "
     "33:n14336_k5120_tma_64 64:n14336_k5120_tma_64 65:n14336_k5120_mma_k64 96:n14336_k5120_mma_k64 "
     "97:n14336_k5120_tma_128 128:n14336_k5120_tma_128 129:n14336_k5120_tma_64 192:n14336_k5120_tma_64 "
     "193:n14336_k5120_tma_128 131072:n14336_k5120_tma_128"},
    {5120, 6144,
     "1:n5120_k6144_gemv 2:n5120_k6144_simt2 3:n5120_k6144_simt4 4:n5120_k6144_simt4 5:n5120_k6144_sliced_k "
     "32:n5120_k6144_sliced_k 33:n5120_k6144_mma_k192 64:n5120_k6144_mma_k192 65:n5120_k6144_tma_64_k128 "
     "128:n5120_k6144_tma_64_k128 129:n5120_k6144_tma_64 192:n5120_k6144_tma_64 193:n5120_k6144_tma_128"},
    {256, 5120,
     "1:n256_k5120_sliced_k16 76:n256_k5120_sliced_k16 77:n256_k5120_sliced_k8 160:n256_k5120_sliced_k8 "
     "161:n256_k5120_mma_k256 640:n256_k5120_mma_k256 641:n14336_k5120_mma_k128 1024:n14336_k5120_mma_k128 "
     "1025:n256_k5120_tma_32 1280:n256_k5120_tma_32 1281:n256_k5120_tma_64_k128"},
};

TEST(Bf16Routes, EveryBandEdgeMatchesTheGoldenTableAndEveryBandIsReached) {
  ASSERT_EQ(std::size(kGolden), ops::detail::bf16_linear_shapes().size());
  for (const Golden& g : kGolden) {
    linear_test::expect_route_edges(ops::detail::bf16_bands(),
                                    std::to_string(g.n) + "x" + std::to_string(g.k), g.edges,
                                    [&](int t) { return route_of(g.n, g.k, t); });
  }
  std::map<std::string, int> reached;
  for (const auto& row : ops::detail::bf16_linear_shapes()) {
    for (int t = 1; t <= 1400; ++t) ++reached[band_name(row.route(t))];
  }
  EXPECT_EQ(reached.count("not a band"), 0u);
  for (const auto& entry : ops::detail::bf16_bands()) EXPECT_GT(reached[entry.name], 0) << entry.name;
}

TEST(Bf16Routes, BandsLaunchTheTabledGeometryAtTheirEdges) {
  struct Case {
    int n, k, t;
    ops::LaunchDim grid;
    std::uint32_t threads, shared;
    bool whole_tiles;
  };
  const std::vector<Case> cases = {
      {14336, 5120, 1, {448, 1, 1}, 128, 0, false},       {14336, 5120, 100, {224, 1, 1}, 288, 49184, false},
      {14336, 5120, 160, {672, 1, 1}, 160, 49200, false}, {14336, 5120, 64, {224, 1, 1}, 160, 49200, true},
      {14336, 5120, 16, {448, 1, 1}, 128, 0, false},      {256, 5120, 700, {176, 1, 1}, 128, 0, false},
      {256, 5120, 76, {16, 10, 1}, 512, 98304, false},    {256, 5120, 1025, {132, 1, 1}, 160, 0, false},
      {5120, 6144, 2, {320, 1, 1}, 128, 0, false},        {5120, 6144, 3, {640, 1, 1}, 128, 0, false},
      {5120, 6144, 65, {160, 1, 1}, 160, 65568, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T=" + std::to_string(c.t));
    const auto& band = band_of(route_of(c.n, c.k, c.t));
    ops::detail::check_bf16_template(band.shape, c.n, c.k, c.t, linear_test::kFakeX,
                                     linear_test::kFakeWeight);
    const auto plan = ops::detail::plan_bf16_slice(band.shape, c.n, c.t);
    EXPECT_EQ(plan.launch.grid, c.grid);
    EXPECT_EQ(plan.launch.block.x, c.threads);
    // Kernels at or below the default limit launch with static storage.
    EXPECT_EQ(plan.launch.raises_shared_limit ? plan.launch.dynamic_shared_bytes : 0u, c.shared);
    EXPECT_EQ(plan.whole_token_tiles, c.whole_tiles);
  }
}

TEST(Bf16Routes, BandsRefuseWhatTheirInstanceCannotRun) {
  const auto check = [](LinearLauncher launcher, int n, int k, int t, std::uint64_t weight) {
    ops::detail::check_bf16_template(band_of(launcher).shape, n, k, t, linear_test::kFakeX, weight);
  };
  EXPECT_EQ(
      message_of([&] { check(route_of(14336, 5120, 40), 14336, 5120, 40, linear_test::kFakeWeight + 8); }),
      "BF16 templates require positive N/K/T and aligned operands");
  EXPECT_EQ(message_of([&] { check(route_of(5120, 6144, 1), 5120, 5120, 1, linear_test::kFakeWeight); }),
            "BF16 template static K does not match operands");
  EXPECT_EQ(message_of([&] { check(route_of(5120, 6144, 2), 5120, 6144, 3, linear_test::kFakeWeight); }),
            "BF16 SIMT requires complete row/K tiles and matching tokens");
  linear_test::ExactAdmission exact;
  EXPECT_EQ(message_of([&] { route_of(14336, 4096, 1); }), "bf16 linear: unsupported shape");
}

class Bf16BandsOnTheHost : public drelix::testing::StreamTest {};

// The host backend runs the routed bands through the reference in their
// kernels' arithmetic (for BF16 weights the tensor-core and chain roundings
// agree, so this checks the path, not the choice).
TEST_F(Bf16BandsOnTheHost, EachBandKindComputesInItsKernelsRounding) {
  using ops::reference::LinearArithmetic;
  std::mt19937 rng(9);
  struct Case {
    int n, k, t;
    LinearArithmetic arithmetic;
  };
  for (const Case& c : std::vector<Case>{{5120, 6144, 1, LinearArithmetic::Fp32WeightChain},
                                         {256, 5120, 40, LinearArithmetic::Bf16Weight},
                                         {256, 5120, 1100, LinearArithmetic::Bf16Weight}}) {
    SCOPED_TRACE(c.t);
    auto hw = linear_test::random_weight(QType::BF16, c.n, c.k, rng);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(c.k) * c.t);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(c.n) * c.t), want(out.size());
    ops::linear(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {c.k, c.t}), hw->weight,
                Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {c.n, c.t}),
                ops::ActivationPolicy::A16Only, nullptr, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = c.t;
    p.out = want.data();
    p.out_token_stride = c.n;
    p.arithmetic = c.arithmetic;
    ops::reference::linear(p);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
