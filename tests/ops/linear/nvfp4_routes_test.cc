// The NVFP4 token-count routes: band edges against golden tables of the
// launched schedules (kind, block threads, token tile, shared memory, scale
// layout), the TMA bands, every band an instance of its shape's K and
// path, every instance reached by a band (or a DFlash2 chunk table), and the host backend computing a route
// in its band's rounding.
#include "ops/linear/nvfp4/nvfp4_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_dflash2_routes.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace ops::detail {
namespace {

using K = Nvfp4Kind;
using L = Nvfp4ScaleLayout;

// One golden row: a shape, a path (a4) and a token count, followed by what the band chosen for
// them must launch. Shared bytes are listed because the tile alone does not identify a schedule:
// 14336 x 5120 on the A4 path keeps a tile of 32 from T = 64 to T = 65 while its storage goes from
// 27648 to 46080 bytes.
struct Edge {
  int n, k;
  bool a4;
  int t;
  Nvfp4Kind kind;
  int threads, token_tile;
  std::uint32_t shared;
};

// From the shape units' tables: the first and last T of bands.
const Edge kEdges[] = {
    {14336, 5120, false, 1, K::Gemv, 256, 1, 5120},
    {14336, 5120, false, 2, K::Simt, 256, 2, 0},
    {14336, 5120, false, 3, K::SlicedK, 256, 8, 25600},
    {14336, 5120, false, 16, K::SlicedK, 256, 16, 41984},
    {14336, 5120, false, 17, K::SlicedK, 128, 32, 18688},
    {14336, 5120, false, 25, K::A16Mma, 128, 32, 26880},
    {14336, 5120, false, 33, K::A16Mma, 256, 64, 26880},
    {14336, 5120, false, 65, K::A16Mma, 256, 64, 26880},
    {14336, 5120, false, 128, K::A16Mma, 256, 64, 26880},
    {14336, 5120, false, 129, K::A16Mma, 256, 128, 43264},
    {16384, 5120, false, 2, K::Simt, 128, 2, 0},
    {16384, 5120, false, 24, K::SlicedK, 256, 32, 37376},
    {16384, 5120, false, 25, K::SlicedK, 256, 32, 74752},
    {16384, 5120, false, 96, K::A16Mma, 192, 96, 45568},
    {16384, 5120, false, 97, K::A16Mma, 256, 128, 43264},
    {34816, 5120, false, 32, K::SlicedK, 128, 32, 37376},
    {34816, 5120, false, 64, K::A16Mma, 256, 64, 26880},
    {34816, 5120, false, 65, K::A16Mma, 192, 96, 45568},
    {5120, 6144, false, 48, K::SlicedK, 64, 32, 18688},
    {5120, 6144, false, 49, K::SlicedK, 64, 64, 35072},
    {5120, 6144, false, 65, K::A16Mma, 256, 64, 53760},
    {5120, 6144, false, 129, K::A16Mma, 256, 128, 43264},
    {5120, 17408, false, 3, K::Simt, 128, 4, 0},
    {5120, 17408, false, 4, K::Simt, 128, 4, 0},
    {5120, 17408, false, 5, K::Simt, 128, 5, 0},
    {5120, 17408, false, 6, K::SlicedK, 128, 8, 12800},
    {5120, 17408, false, 48, K::SlicedK, 128, 32, 18688},
    {5120, 17408, false, 65, K::A16Mma, 128, 64, 43264},
    {14336, 5120, true, 64, K::A4Mma, 256, 32, 27648},
    {14336, 5120, true, 65, K::A4Mma, 256, 32, 46080},
    {14336, 5120, true, 97, K::A4Mma, 512, 128, 73728},
    {14336, 5120, true, 129, K::A4Mma, 256, 64, 55296},
    {14336, 5120, true, 193, K::A4Mma, 256, 128, 36864},
    {14336, 5120, true, 511, K::A4Mma, 512, 128, 73728},
    {16384, 5120, true, 1, K::A4Mma, 256, 32, 27648},
    {16384, 5120, true, 128, K::A4Mma, 256, 128, 73728},
    {34816, 5120, true, 32, K::A4Mma, 256, 32, 46080},
    {34816, 5120, true, 33, K::A4Mma, 512, 64, 55296},
    {34816, 5120, true, 255, K::A4Mma, 256, 128, 36864},
    {5120, 6144, true, 128, K::A4Mma, 256, 32, 27648},
    {5120, 6144, true, 512, K::A4Mma, 256, 128, 73728},
    {5120, 6144, true, 513, K::A4Mma, 256, 128, 36864},
    {5120, 17408, true, 65, K::A4Mma, 256, 32, 46080},
    {5120, 17408, true, 1023, K::A4Mma, 256, 128, 36864},
};

// Looks up the band for (n, k, T), follows its instance index into kNvfp4Instances and compares
// that schedule with the row. Neighbouring rows catch a band limit that is off by one: for 16384 x
// 5120, T = 96 must still get the tile of 96 and T = 97 the tile of 128.
TEST(Nvfp4Routes, BandEdgesLaunchTheTabledSchedules) {
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(std::to_string(e.n) + "x" + std::to_string(e.k) + (e.a4 ? " A4" : " A16") +
                 " T=" + std::to_string(e.t));
    // The two paths have separate band lists, so one token count can lead to different schedules:
    // for 14336 x 5120, T = 65 is a tile of 64 on the A16 path and a tile of 32 on the A4 path.
    const Nvfp4RouteBand& band = e.a4 ? nvfp4_a4_band(e.n, e.k, e.t) : nvfp4_a16_band(e.n, e.k, e.t);
    const Nvfp4LaunchShape& s = kNvfp4Instances[band.instance].shape;
    EXPECT_EQ(s.kind, e.kind);
    EXPECT_EQ(s.threads, e.threads);
    EXPECT_EQ(s.token_tile, e.token_tile);
    EXPECT_EQ(s.shared_bytes, e.shared);
    // The schedule is built for one K, so a band that pointed at the same schedule for another K
    // would be refused at launch.
    EXPECT_EQ(s.static_k, e.k);
    // Holds for the A4 rows too, as their MMA templates accept row-major activation scales only.
    // The tiled layouts belong to the TMA bands tested next.
    EXPECT_EQ(band.layout, L::RowMajor);
  }
}

// The largest A4 token counts run the TMA linear: its geometry and layout.
TEST(Nvfp4Routes, LargestA4TokenCountsRunTheTmaLinear) {
  // Pairs around the token count where the TMA linear takes over: 512 for 14336 and 16384 rows,
  // 256 for 34816 rows, 1024 for 5120 x 6144. For 14336 rows the geometry stays 0 at T = 1024 and
  // only the layout changes, from Tiles128 to Tiles256. T = 131072 checks that the last band still
  // covers very long calls.
  struct Case {
    int n, k, t;
    int geometry;
    L layout;
  } cases[] = {
      {14336, 5120, 511, Nvfp4RouteBand::kNoTma, L::RowMajor},
      {14336, 5120, 512, 0, L::Tiles128},
      {14336, 5120, 1023, 0, L::Tiles128},
      {14336, 5120, 1024, 0, L::Tiles256},
      {16384, 5120, 511, Nvfp4RouteBand::kNoTma, L::RowMajor},
      {16384, 5120, 512, 1, L::Tiles256},
      {34816, 5120, 255, Nvfp4RouteBand::kNoTma, L::RowMajor},
      {34816, 5120, 256, 2, L::Tiles256},
      {5120, 6144, 1023, Nvfp4RouteBand::kNoTma, L::RowMajor},
      {5120, 6144, 1024, 3, L::Tiles256},
      {5120, 17408, 1024, 4, L::Tiles256},
      {5120, 17408, 131072, 4, L::Tiles256},
  };
  for (const Case& c : cases) {
    const Nvfp4RouteBand& band = nvfp4_a4_band(c.n, c.k, c.t);
    // The instance index is not looked at here, because a TMA launch is planned from its geometry
    // number and not from kNvfp4Instances.
    EXPECT_EQ(band.tma_geometry, c.geometry) << c.n << " " << c.t;
    EXPECT_EQ(band.layout, c.layout) << c.n << " " << c.t;
  }
}

// Checks the tables in both directions: from the bands to instances that fit their shape, then
// from the instance table back to the routes. The set links the two halves, so the final loop
// means something only after both route tables have been walked.
TEST(Nvfp4Routes, EveryBandRunsItsShapesKAndEveryInstanceIsReached) {
  std::set<std::size_t> reached;
  for (const Nvfp4ShapeRoutes& shape : nvfp4_shape_routes()) {
    for (bool a4 : {false, true}) {
      const auto bands = a4 ? shape.a4 : shape.a16;
      for (std::size_t i = 0; i < bands.size(); ++i) {
        if (i > 0) {
          // Limits must rise strictly. Two bands with the same last_t would leave the second with
          // no token count of its own, and its instance would count as reached although no call
          // could run it.
          EXPECT_LT(bands[i - 1].last_t, bands[i].last_t);
        }
        // Placed after the order check on purpose: TMA bands still take part in the ordering, but
        // they have no template instance to check or to mark as reached.
        if (bands[i].tma_geometry != Nvfp4RouteBand::kNoTma) continue;
        const Nvfp4LaunchShape& s = kNvfp4Instances[bands[i].instance].shape;
        EXPECT_EQ(s.static_k, shape.k) << shape.n;
        // Compares two booleans, so it works both ways: an A4 band must hold an A4 MMA instance,
        // and an A16 band must not.
        EXPECT_EQ(s.kind == K::A4Mma, a4) << shape.n;
        // The grid has one block per row tile, so rows left over after the last whole tile would
        // not be computed.
        EXPECT_EQ(shape.n % s.row_tile, 0) << shape.n;
        reached.insert(bands[i].instance);
      }
    }
  }
  // The DFlash2 shapes reach theirs through their chunk tables.
  for (const Nvfp4Dflash2Shape& shape : nvfp4_dflash2_shapes()) {
    // The upper bound is inclusive, as a full piece has its own launch. Stopping one short would
    // report the exact 32-token instances as unreached.
    for (std::int32_t c = 1; c <= kNvfp4Dflash2PieceTokens; ++c)
      reached.insert(nvfp4_dflash2_chunk(shape.chunks, c));
  }
  // The residual instances ("add_") belong to linear_add's routes, the
  // segmented ones ("attn_", "gdn_", "qkv_") to the projection units.
  for (std::size_t i = 0; i < std::size(kNvfp4Instances); ++i) {
    const std::string_view name = kNvfp4Instances[i].name;
    // An instance added to the table under any other name must be reached by a band or a chunk
    // table, or the check below fails. The exemption goes by name prefix alone, so a new instance
    // with one of these prefixes is not checked here.
    if (name.starts_with("add_") || name.starts_with("attn_") || name.starts_with("gdn_") ||
        name.starts_with("qkv_"))
      continue;
    EXPECT_TRUE(reached.count(i)) << kNvfp4Instances[i].name;
  }
}

class Nvfp4RoutesOnTheHost : public drelix::testing::StreamTest {};

// 5120 x 6144 at T = 65 runs the A16 MMA instance: the BF16-weight
// rounding; with AllowA4 at T = 17 the A4 MMA instance on row-major scales.
TEST_F(Nvfp4RoutesOnTheHost, RoutesComputeInTheirBandsRounding) {
  std::mt19937 rng(3);
  const int n = 5120, k = 6144;
  auto hw = linear_test::random_weight(drelix::QType::NVFP4, n, k, rng);
  // The pair chooses both the route and the reference arithmetic, so a change of token count here
  // must keep the band in the rounding that the branch below sets.
  for (const auto& [t, policy] :
       {std::pair{65, ActivationPolicy::A16Only}, std::pair{17, ActivationPolicy::AllowA4}}) {
    SCOPED_TRACE(t);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(k) * t);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n) * t), want(out.size());
    drelix::DeviceArena arena(8 << 20);
    const drelix::Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), drelix::DType::BF16, {k, t});
    ops::linear(xt, hw->weight,
                drelix::Tensor(reinterpret_cast<std::uint64_t>(out.data()), drelix::DType::BF16, {n, t}),
                policy, &arena, stream_);
    // The output is read as plain host memory further down, so the stream has to finish first.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    reference::LinearProblem p;
    p.weight = &hw->weight;
    p.tokens = t;
    p.out = want.data();
    p.out_token_stride = n;
    // Sizes follow the A4 format: two codes per byte and one scale byte per 16 elements. For T =
    // 17 that is 17 * 6144 / 2 = 52224 code bytes and 17 * 6144 / 16 = 6528 scale bytes. The cast
    // comes first so that the product is computed in size_t.
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(t) * k / 2),
        scales(static_cast<std::size_t>(t) * k / 16);
    if (policy == ActivationPolicy::AllowA4) {
      // Quantizes the same input again with the library's own quantizer, so the comparison covers
      // the linear arithmetic and not the quantizer, whose errors would appear on both sides. The
      // layout must be that of the band, since the reference reads the scales in this order.
      nvfp4_a4_quantize(xt, hw->weight, {codes.data(), scales.data(), scales.size()}, L::RowMajor, stream_);
      // A second wait is needed: the first came before this work was queued, and the reference
      // reads the codes and scales directly.
      ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
      p.arithmetic = reference::LinearArithmetic::A4Activations;
      p.activation_codes = codes.data();
      p.activation_scales = scales.data();
    } else {
      // Only this branch sets x; on the A4 path the reference works from codes and scales instead.
      p.x = x.data();
      p.arithmetic = reference::LinearArithmetic::Bf16Weight;
    }
    reference::linear(p);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace ops::detail
