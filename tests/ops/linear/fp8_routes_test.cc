// The FP8 token-count routes and their band launchers: every band edge of
// each path against golden tables, every band reached, the launch geometry
// and shared memory of the tabled bands, the 248320-row head's cut of long
// calls (every token on exactly one launch), the K-split band's capacity,
// and the host backend computing a split head call in its kernels' rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/fp8/fp8_bands.h"
#include "ops/linear/fp8/fp8_linear.h"
#include "ops/linear/fp8/fp8_shape_routes.h"
#include "ops/linear/fp8/fp8_template_plan.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;
using ops::detail::Fp8BandLauncher;

std::string band_name(Fp8BandLauncher launcher) {
  return linear_test::band_name(ops::detail::fp8_bands(), launcher);
}

const ops::detail::Fp8LaunchShape& shape_of(Fp8BandLauncher launcher) {
  for (const auto& entry : ops::detail::fp8_bands()) {
    if (entry.launch == launcher) return entry.band.shape;
  }
  throw std::logic_error("not a band");
}

struct Fp8Golden {
  const char* route;
  Fp8BandLauncher (*lookup)(int);
  const char* edges;  // "T:band" at the first and last T of every band
};

const Fp8Golden kFp8Golden[] = {
    {"14336x5120 a16", ops::detail::fp8_band_n14336_k5120_a16,
     "1:band_gemv_k5120 2:band_simt2_k5120 3:band_simt4_staged_k5120 4:band_simt4_staged_k5120 "
     "5:band_sk_8x8_k5120 8:band_sk_8x8_k5120 9:band_sk_4x16_k5120 16:band_sk_4x16_k5120 "
     "17:band_sk_4x32_s2_k5120 24:band_sk_4x32_s2_k5120 25:band_sk_4x32_k5120 32:band_sk_4x32_k5120 "
     "33:band_mma_32x64_k5120 64:band_mma_32x64_k5120 65:band_mma_64x64_k64_k5120 "
     "128:band_mma_64x64_k64_k5120 "
     "129:band_mma_64x128_k5120 131072:band_mma_64x128_k5120"},
    {"14336x5120 a8", ops::detail::fp8_band_n14336_k5120_a8,
     "1:band_a8_32x64_k5120 32:band_a8_32x64_k5120 33:band_a8_64x128_k256 64:band_a8_64x128_k256 "
     "65:band_a8_32x128_k5120 96:band_a8_32x128_k5120 97:band_a8_64x64_s2_k5120 512:band_a8_64x64_s2_k5120 "
     "513:band_a8_64x128_k5120"},
    {"16384x5120 a16", ops::detail::fp8_band_n16384_k5120_a16,
     "1:band_gemv_k5120 2:band_simt2_staged_k5120 3:band_simt4_staged_k5120 4:band_simt4_staged_k5120 "
     "5:band_simt8_k5120 8:band_simt8_k5120 9:band_simt10_k5120 10:band_simt10_exact_k5120 "
     "11:band_sk_8x32_s2_k5120 24:band_sk_8x32_s2_k5120 25:band_sk_4x32_k5120 32:band_sk_4x32_k5120 "
     "33:band_mma_32x64_w32_k5120 64:band_mma_32x64_w32_k5120 65:band_mma_64x96_k5120 "
     "96:band_mma_64x96_k5120 "
     "97:band_mma_64x128_k5120"},
    {"16384x5120 a8", ops::detail::fp8_band_n16384_k5120_a8,
     "1:band_a8_32x64_k5120 32:band_a8_32x64_k5120 33:band_a8_64x128_k256 64:band_a8_64x128_k256 "
     "65:band_a8_64x128_k5120"},
    {"34816x5120 a16", ops::detail::fp8_band_n34816_k5120_a16,
     "1:band_gemv_k5120 2:band_simt2_staged_k5120 3:band_simt4_staged_k5120 4:band_simt4_exact_k5120 "
     "5:band_sk_4x8_k5120 8:band_sk_4x8_k5120 9:band_sk_2x16_s2_k5120 16:band_sk_2x16_s2_k5120 "
     "17:band_sk_4x32_s2_k5120 24:band_sk_4x32_s2_k5120 25:band_sk_4x32_k5120 32:band_sk_4x32_k5120 "
     "33:band_mma_32x64_k5120 64:band_mma_32x64_k5120 65:band_mma_64x96_k5120 96:band_mma_64x96_k5120 "
     "97:band_mma_64x128_k5120"},
    {"34816x5120 a8", ops::detail::fp8_band_n34816_k5120_a8,
     "1:band_a8_16x128_k5120 16:band_a8_16x128_k5120 17:band_a8_32x128_k5120 32:band_a8_32x128_k5120 "
     "33:band_a8_64x128_k256 64:band_a8_64x128_k256 65:band_a8_32x128_k5120 96:band_a8_32x128_k5120 "
     "97:band_a8_64x64_k5120 128:band_a8_64x64_k5120 129:band_a8_64x128_k5120"},
    {"5120x6144 a16", ops::detail::fp8_band_n5120_k6144_a16,
     "1:band_gemv_k6144 2:band_simt2_k6144 3:band_simt4_k6144 4:band_simt4_k6144 5:band_sk_8x8_s2_k6144 "
     "8:band_sk_8x8_s2_k6144 9:band_sk_8x16_s2_k6144 16:band_sk_8x16_s2_k6144 17:band_sk_4x16_s2_k6144 "
     "32:band_sk_4x16_s2_k6144 33:band_sk_4x32_k6144 64:band_sk_4x32_k6144 65:band_mma_64x64_k6144 "
     "128:band_mma_64x64_k6144 129:band_mma_64x128_k6144"},
    {"5120x6144 a8", ops::detail::fp8_band_n5120_k6144_a8,
     "1:band_a8_32x32_k6144 64:band_a8_32x32_k6144 65:band_a8_64x64_k6144 128:band_a8_64x64_k6144 "
     "129:band_a8_64x128_k6144"},
    {"5120x17408 a16", ops::detail::fp8_band_n5120_k17408_a16,
     "1:band_gemv_k17408 2:band_simt2_k17408 3:band_simt4_k17408 4:band_simt4_k17408 5:band_sk_8x8_s2_k17408 "
     "8:band_sk_8x8_s2_k17408 9:band_sk_8x16_s2_k17408 16:band_sk_8x16_s2_k17408 17:band_sk_8x32_k17408 "
     "32:band_sk_8x32_k17408 33:band_sk_2x64_s2_k17408 64:band_sk_2x64_s2_k17408 "
     "65:band_mma_32x64_w32_k17408 128:band_mma_32x64_w32_k17408 129:band_mma_64x128_k17408"},
    {"5120x17408 a8", ops::detail::fp8_band_n5120_k17408_a8,
     "1:band_a8_32x32_k17408 64:band_a8_32x32_k17408 65:band_a8_64x64_k17408 128:band_a8_64x64_k17408 "
     "129:band_a8_64x128_k17408"},
    {"248320x5120 a16", ops::detail::fp8_band_n248320_k5120_a16,
     "1:band_ks_16x8_k5120 8:band_ks_16x8_k5120 9:band_ks_8x16_k5120 16:band_ks_8x16_k5120 "
     "17:band_ks_8x24_k5120 24:band_ks_8x24_k5120 25:band_sk_4x32_k5120 32:band_sk_4x32_k5120 "
     "33:band_ks_4x40_k5120 40:band_ks_4x40_k5120 41:band_ks_4x48_k5120 42:band_head_mma_128x64 "
     "64:band_head_mma_128x64 65:band_head_mma_64x96 96:band_head_mma_64x96 97:band_mma_64x128_k5120 "
     "128:band_mma_64x128_k5120"},
    {"248320x5120 k_split", ops::detail::fp8_band_n248320_k5120_k_split,
     "1:band_ks_16x8_k5120 8:band_ks_16x8_k5120 9:band_ks_8x16_k5120 24:band_ks_8x24_k5120 "
     "25:band_sk_4x32_k5120 33:band_ks_4x40_k5120 41:band_ks_4x48_k5120 48:band_ks_4x48_k5120"},
};

TEST(Fp8Routes, EveryBandEdgeMatchesTheGoldenTableAndEveryBandIsReached) {
  std::map<std::string, int> reached;
  for (const Fp8Golden& g : kFp8Golden) {
    linear_test::expect_route_edges(ops::detail::fp8_bands(), g.route, g.edges, g.lookup);
    for (int t = 1; t <= 1400; ++t) ++reached[band_name(g.lookup(t))];
  }
  EXPECT_EQ(reached.count("not a band"), 0u);
  for (const auto& entry : ops::detail::fp8_bands()) EXPECT_GT(reached[entry.name], 0) << entry.name;
}

// Grids, threads and shared memory of tabled bands (storage up to 48 KiB is
// static; above, dynamic and raised once).
TEST(Fp8Routes, BandsLaunchTheTabledGeometry) {
  struct Case {
    Fp8BandLauncher (*lookup)(int);
    int n, k, t;
    ops::LaunchDim grid;
    std::uint32_t threads, shared;
    bool raised, whole_tiles;
  };
  using namespace ops::detail;
  const std::vector<Case> cases = {
      {fp8_band_n14336_k5120_a16, 14336, 5120, 1, {896, 1, 1}, 256, 0, false, true},
      {fp8_band_n14336_k5120_a16, 14336, 5120, 40, {448, 1, 1}, 256, 28672, false, false},
      {fp8_band_n14336_k5120_a16, 14336, 5120, 100, {224, 2, 1}, 256, 28672, false, false},
      {fp8_band_n14336_k5120_a16, 14336, 5120, 128, {224, 2, 1}, 256, 28672, false, true},
      {fp8_band_n14336_k5120_a16, 14336, 5120, 129, {224, 2, 1}, 256, 45056, false, false},
      {fp8_band_n14336_k5120_a8, 14336, 5120, 33, {112, 1, 1}, 256, 98304, true, false},
      {fp8_band_n14336_k5120_a8, 14336, 5120, 512, {8 * 224, 1, 1}, 128, 32768, false, true},
      {fp8_band_n14336_k5120_a8, 14336, 5120, 513, {9 * 112, 1, 1}, 256, 49152, false, false},
      {fp8_band_n16384_k5120_a16, 16384, 5120, 11, {1024, 1, 1}, 256, 81920, true, false},
      {fp8_band_n16384_k5120_a16, 16384, 5120, 65, {256, 1, 1}, 192, 49152, false, false},
      {fp8_band_n34816_k5120_a16, 34816, 5120, 9, {2176, 1, 1}, 64, 12288, false, false},
      {fp8_band_n34816_k5120_a8, 34816, 5120, 16, {272, 1, 1}, 128, 36864, false, true},
      {fp8_band_n5120_k6144_a16, 5120, 6144, 64, {320, 2, 1}, 128, 20480, false, true},
      {fp8_band_n5120_k6144_a16, 5120, 6144, 65, {80, 2, 1}, 256, 57344, true, false},
      {fp8_band_n5120_k6144_a8, 5120, 6144, 64, {2 * 160, 1, 1}, 64, 24576, false, true},
      {fp8_band_n5120_k6144_a8, 5120, 6144, 65, {2 * 80, 1, 1}, 128, 49152, false, false},
      {fp8_band_n5120_k17408_a16, 5120, 17408, 40, {320, 1, 1}, 64, 36864, false, false},
      {fp8_band_n248320_k5120_a16, 248320, 5120, 41, {15520, 1, 1}, 128, 28672, false, false},
      {fp8_band_n248320_k5120_a16, 248320, 5120, 42, {1940, 1, 1}, 256, 40960, false, false},
      {fp8_band_n248320_k5120_a16, 248320, 5120, 96, {3880, 1, 1}, 192, 36864, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T=" + std::to_string(c.t));
    const Fp8LaunchShape& s = shape_of(c.lookup(c.t));
    EXPECT_EQ(s.threads, static_cast<std::int32_t>(c.threads));
    EXPECT_EQ(s.shared_bytes, c.shared);
    const ops::Fp8A16Operands a16{0x1000, 0x2000, 0x3004, c.n, c.k, c.t};
    const ops::Fp8A8Operands a8{0x1000, 0x4000, 0x2000, 0x3004, c.n, c.k, c.t};
    ops::KernelLaunch launch;
    bool whole = true;
    switch (s.kind) {
      case Fp8Kind::Gemv:
        check_fp8_gemv(s, a16);
        launch = plan_fp8_gemv(s, a16);
        break;
      case Fp8Kind::Simt:
        check_fp8_simt(s, a16);
        launch = plan_fp8_simt(s, a16);
        break;
      case Fp8Kind::SlicedK:
        check_fp8_sliced_k(s, a16);
        launch = plan_fp8_sliced_k_slice(s, a16, c.t);
        whole = c.t % s.token_tile == 0;
        break;
      case Fp8Kind::A16Mma: {
        check_fp8_a16_mma(s, a16);
        const auto plan = plan_fp8_a16_mma_slice(s, c.n, c.t);
        launch = plan.launch;
        whole = plan.whole_token_tiles;
        break;
      }
      case Fp8Kind::A8Mma: {
        check_fp8_a8_mma(s, a8);
        const auto plan = plan_fp8_a8_mma_slice(s, c.n, c.t);
        launch = plan.launch;
        whole = plan.whole_token_tiles;
        break;
      }
    }
    EXPECT_EQ(launch.grid, c.grid);
    EXPECT_EQ(launch.block.x, c.threads);
    EXPECT_EQ(launch.raises_shared_limit, c.raised);
    EXPECT_EQ(whole, c.whole_tiles);
  }
}

// The head's launches cover [0, T) in order, each token once, each launch
// within what its band serves (the K-split bands a single token block).
TEST(Fp8Routes, HeadCutsLongCallsIntoWholeTilesAndARemainder) {
  for (std::int32_t t = 1; t <= 1200; ++t) {
    SCOPED_TRACE(t);
    const ops::detail::Fp8HeadPlan plan = ops::detail::plan_fp8_n248320_k5120(t);
    std::int32_t next = 0;
    for (int i = 0; i < plan.size; ++i) {
      const auto& piece = plan.pieces[i];
      EXPECT_EQ(piece.offset, next);
      next += piece.count;
      const auto& s = shape_of(piece.launch);
      if (s.kind == ops::detail::Fp8Kind::SlicedK) {
        EXPECT_LE(piece.count, s.token_tile);
      }
      if (i == 0 && plan.size == 2) {
        EXPECT_EQ(piece.count % 128, 0);
      }
    }
    EXPECT_EQ(next, t);
  }
  struct Case {
    std::int32_t t;
    const char* launches;  // "count:band ..."
  };
  for (const Case& c : std::vector<Case>{{41, "41:band_ks_4x48_k5120"},
                                         {129, "128:band_mma_64x128_k5120 1:band_ks_16x8_k5120"},
                                         {160, "128:band_mma_64x128_k5120 32:band_sk_4x32_k5120"},
                                         {161, "161:band_head_mma_64x96"},
                                         {192, "192:band_head_mma_64x96"},
                                         {193, "128:band_mma_64x128_k5120 65:band_head_mma_64x96"},
                                         {225, "225:band_mma_64x128_k5120"},
                                         {256, "256:band_mma_64x128_k5120"},
                                         {288, "288:band_head_mma_64x96"},
                                         {300, "256:band_mma_64x128_k5120 44:band_head_mma_128x64"},
                                         {1000, "1000:band_mma_64x128_k5120"}}) {
    const ops::detail::Fp8HeadPlan plan = ops::detail::plan_fp8_n248320_k5120(c.t);
    std::string got;
    for (int i = 0; i < plan.size; ++i) {
      got += (i ? " " : "") + std::to_string(plan.pieces[i].count) + ":" + band_name(plan.pieces[i].launch);
    }
    EXPECT_EQ(got, c.launches) << c.t;
  }
}

class Fp8RoutesOnTheHost : public drelix::testing::StreamTest {};

TEST_F(Fp8RoutesOnTheHost, KSplitAndA8RefuseWhatTheyCannotServe) {
  std::mt19937 rng(4);
  auto hw = linear_test::random_weight(QType::FP8, 64, 5120, rng);
  const Tensor x(linear_test::kFakeX, DType::BF16, {5120, 49});
  const Tensor out(linear_test::kFakeOut, DType::BF16, {64, 49});
  EXPECT_THROW(ops::detail::fp8_k_split_n248320_k5120(x, hw->weight, out, stream_), std::logic_error);
  EXPECT_EQ(message_of([&] { ops::detail::fp8_route_n14336_k5120_a8(x, hw->weight, out, nullptr, stream_); }),
            "fp8 A8 linear requires caller workspace");
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);
}

// The head route on a small weight (its bands check tiles, not N): split
// and unsplit calls write every output once, in the tensor-core rounding of
// both their bands.
TEST_F(Fp8RoutesOnTheHost, HeadRouteWritesEveryTokenInItsBandsRounding) {
  std::mt19937 rng(8);
  constexpr int kN = 256, kK = 5120;
  auto hw = linear_test::random_weight(QType::FP8, kN, kK, rng);
  for (const int t : {41, 129, 300}) {
    SCOPED_TRACE(t);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(kK) * t);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(kN) * t, 0x7fc1), want(out.size());
    ops::detail::fp8_route_n248320_k5120_a16(
        Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kK, t}), hw->weight,
        Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {kN, t}), stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = t;
    p.out = want.data();
    p.out_token_stride = kN;
    p.arithmetic = ops::reference::LinearArithmetic::ExactCast;
    ops::reference::linear(p);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
