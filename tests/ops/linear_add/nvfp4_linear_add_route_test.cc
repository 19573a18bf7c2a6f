// The NVFP4 routes of ops::linear_add: band edges against the tabled
// schedules (kind, block threads, token tile, shared memory), the A4 path's
// scale layout and TMA linear from 1024 tokens, every band an instance of
// its K with the residual epilogue and every such instance reached, the
// units' problem check, and the host backend adding each band's product in
// that band's rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_add/linear_add.h"
#include "ops/linear_add/nvfp4/nvfp4_linear_add_routes.h"
#include "support/stream_test.h"

namespace ops::detail {
namespace {

using K = Nvfp4Kind;

struct Edge {
  int k;
  bool a4;
  int t;
  Nvfp4Kind kind;
  int threads, token_tile;
  std::uint32_t shared;
};

// The first and last T of the bands (the GEMV stages K bytes of scales).
const Edge kEdges[] = {
    {6144, false, 1, K::Gemv, 256, 1, 6144},        {6144, false, 2, K::Simt, 128, 2, 0},
    {6144, false, 3, K::SlicedK, 256, 8, 25600},    {6144, false, 16, K::SlicedK, 256, 16, 41984},
    {6144, false, 17, K::SlicedK, 256, 32, 37376},  {6144, false, 25, K::SlicedK, 128, 32, 37376},
    {6144, false, 48, K::SlicedK, 64, 32, 18688},   {6144, false, 49, K::SlicedK, 64, 64, 35072},
    {6144, false, 65, K::A16Mma, 256, 64, 53760},   {6144, false, 129, K::A16Mma, 256, 128, 43264},
    {17408, false, 1, K::Gemv, 256, 1, 17408},      {17408, false, 3, K::Simt, 128, 3, 0},
    {17408, false, 5, K::Simt, 128, 5, 0},          {17408, false, 6, K::SlicedK, 128, 8, 12800},
    {17408, false, 16, K::SlicedK, 128, 16, 20992}, {17408, false, 24, K::SlicedK, 128, 32, 37376},
    {17408, false, 25, K::SlicedK, 128, 32, 18688}, {17408, false, 48, K::SlicedK, 128, 32, 18688},
    {17408, false, 65, K::A16Mma, 128, 64, 43264},  {17408, false, 500, K::A16Mma, 256, 128, 43264},
    {6144, true, 17, K::A4Mma, 256, 32, 27648},     {6144, true, 65, K::A4Mma, 256, 32, 46080},
    {17408, true, 129, K::A4Mma, 256, 64, 55296},   {17408, true, 384, K::A4Mma, 256, 128, 36864},
    {6144, true, 385, K::A4Mma, 256, 128, 73728},   {6144, true, 512, K::A4Mma, 256, 128, 73728},
    {6144, true, 513, K::A4Mma, 256, 128, 36864},   {17408, true, 1023, K::A4Mma, 256, 128, 36864},
};

TEST(Nvfp4LinearAddRoutes, BandEdgesRunTheTabledSchedules) {
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(std::to_string(e.k) + (e.a4 ? " A4" : " A16") + " T=" + std::to_string(e.t));
    const Nvfp4RouteBand& band = nvfp4_linear_add_band(e.k, e.a4, e.t);
    ASSERT_EQ(band.tma_geometry, Nvfp4RouteBand::kNoTma);
    const Nvfp4LaunchShape& s = kNvfp4Instances[band.instance].shape;
    EXPECT_EQ(s.kind, e.kind);
    EXPECT_EQ(s.threads, e.threads);
    EXPECT_EQ(s.token_tile, e.token_tile);
    EXPECT_EQ(s.shared_bytes, e.shared);
    EXPECT_EQ(s.static_k, e.k);
    EXPECT_EQ(band.layout, Nvfp4ScaleLayout::RowMajor);
  }
  // From 1024 tokens the TMA linear of the K on 256-token scale tiles.
  for (const int k : {6144, 17408}) {
    for (const int t : {1024, 70000}) {
      const Nvfp4RouteBand& band = nvfp4_linear_add_band(k, true, t);
      EXPECT_EQ(band.tma_geometry, k == 6144 ? 3 : 4);
      EXPECT_EQ(band.layout, Nvfp4ScaleLayout::Tiles256);
    }
  }
}

TEST(Nvfp4LinearAddRoutes, EveryBandIsAResidualInstanceOfItsKAndEveryOneIsReached) {
  std::set<std::size_t> reached;
  for (const int k : {6144, 17408}) {
    for (const bool a4 : {false, true}) {
      const auto bands = nvfp4_linear_add_bands(k, a4);
      for (std::size_t i = 0; i < bands.size(); ++i) {
        if (i > 0) {
          EXPECT_LT(bands[i - 1].last_t, bands[i].last_t);
        }
        if (bands[i].tma_geometry != Nvfp4RouteBand::kNoTma) continue;
        const auto& entry = kNvfp4Instances[bands[i].instance];
        EXPECT_EQ(entry.shape.static_k, k) << entry.name;
        EXPECT_EQ(entry.shape.kind == K::A4Mma, a4) << entry.name;
        EXPECT_TRUE(std::string_view(entry.name).starts_with("add_")) << entry.name;
        reached.insert(bands[i].instance);
      }
    }
  }
  for (std::size_t i = 0; i < std::size(kNvfp4Instances); ++i) {
    if (std::string_view(kNvfp4Instances[i].name).starts_with("add_")) {
      EXPECT_TRUE(reached.count(i)) << kNvfp4Instances[i].name;
    }
  }
}

TEST(Nvfp4LinearAddRoutes, UnitsCheckTheirProblem) {
  struct Case {
    int n, k;
    const char* message;
  } cases[] = {{5120, 6144, nullptr},
               {5120, 17408, nullptr},
               {14336, 5120, "nvfp4 linear_add: unsupported problem"},
               {34816, 5120, "nvfp4 linear_add: unsupported problem"},
               {5120, 5120, "unsupported NVFP4 problem"}};
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(check_nvfp4_linear_add_problem(c.n, c.k));
    } else {
      EXPECT_EQ(linear_test::message_of([&] { check_nvfp4_linear_add_problem(c.n, c.k); }), c.message);
    }
  }
}

class Nvfp4LinearAddOnTheHost : public drelix::testing::StreamTest {};

// K 6144: T = 2 (SIMT, FP32 chain) and T = 3 (sliced-K, BF16 weights),
// with AllowA4 below its threshold: each equal to the reference of its
// band's rounding with the old residual as addend. (The A4 paths run in the
// kernels' parity tests: their host forms take seconds at this shape.)
TEST_F(Nvfp4LinearAddOnTheHost, BandsAddInTheirRounding) {
  std::mt19937 rng(12);
  const int n = 5120, k = 6144;
  auto hw = linear_test::random_weight(drelix::QType::NVFP4, n, k, rng);
  struct Case {
    int t;
    ActivationPolicy policy;
    reference::LinearArithmetic arithmetic;
  } cases[] = {{2, ActivationPolicy::AllowA4, reference::LinearArithmetic::Fp32WeightChain},
               {3, ActivationPolicy::AllowA4, reference::LinearArithmetic::Bf16Weight}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(k) * c.t),
        residual(static_cast<std::size_t>(n) * c.t);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    for (auto& v : residual) v = drelix::float_to_bf16(4.0f * unit(rng));
    std::vector<std::uint16_t> out = residual, want = residual;
    drelix::DeviceArena arena(8 << 20);
    const drelix::Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), drelix::DType::BF16, {k, c.t});
    ops::linear_add(
        xt, hw->weight,
        drelix::Tensor(reinterpret_cast<std::uint64_t>(out.data()), drelix::DType::BF16, {n, c.t}), c.policy,
        &arena, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    reference::LinearProblem p;
    p.weight = &hw->weight;
    p.tokens = c.t;
    p.out = want.data();
    p.out_token_stride = n;
    p.residual = want.data();
    p.residual_token_stride = n;
    p.arithmetic = c.arithmetic;
    p.x = x.data();
    reference::linear(p);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace ops::detail
