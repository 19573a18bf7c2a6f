// Parity of the FP8 band launchers, as the A16, A8 and head routes pick
// them, with the host backend's launchers of the same bands, at the first
// and last token count of their bands (the first of an open last band). The
// cuda launcher runs at the full weight shape with its blocks sampled: the
// last row block and the last token block (ragged where the tokens per block
// do not divide T). The host launcher computes the same rows and tokens in
// the band's rounding (FP32 chain, exact-cast tensor cores or A8 codes), on
// a view of the sampled rows. A8 launchers quantise into their own
// workspace first. Full-size weight planes are reserved address space,
// filled only in the sampled rows. The plain linear units' instances
// (fp8_linear_instances.table) have no other parity test.
//
// Tolerance: that of the kernels' templates (the summation order differs,
// which can flip the one BF16 rounding by one unit).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulation/band_parity.h"
#include "ops/linear/fp8/fp8_bands.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8A8Workspace;
using ops::detail::Fp8BandEntry;
using ops::detail::Fp8BandLauncher;

struct Fp8Route {
  const char* name;
  Fp8BandLauncher (*lookup)(int);
  std::int32_t n, k;
  int last_t;  // the largest T the route serves through this lookup
};

// Past every band edge; the K-split band serves at most 48 tokens.
const Fp8Route kRoutes[] = {
    {"14336x5120 a16", ops::detail::fp8_band_n14336_k5120_a16, 14336, 5120, 600},
    {"14336x5120 a8", ops::detail::fp8_band_n14336_k5120_a8, 14336, 5120, 600},
    {"16384x5120 a16", ops::detail::fp8_band_n16384_k5120_a16, 16384, 5120, 600},
    {"16384x5120 a8", ops::detail::fp8_band_n16384_k5120_a8, 16384, 5120, 600},
    {"34816x5120 a16", ops::detail::fp8_band_n34816_k5120_a16, 34816, 5120, 600},
    {"34816x5120 a8", ops::detail::fp8_band_n34816_k5120_a8, 34816, 5120, 600},
    {"5120x6144 a16", ops::detail::fp8_band_n5120_k6144_a16, 5120, 6144, 600},
    {"5120x6144 a8", ops::detail::fp8_band_n5120_k6144_a8, 5120, 6144, 600},
    {"5120x17408 a16", ops::detail::fp8_band_n5120_k17408_a16, 5120, 17408, 600},
    {"5120x17408 a8", ops::detail::fp8_band_n5120_k17408_a8, 5120, 17408, 600},
    {"248320x5120 a16", ops::detail::fp8_band_n248320_k5120_a16, 248320, 5120, 600},
    {"248320x5120 k_split", ops::detail::fp8_band_n248320_k5120_k_split, 248320, 5120, 48},
};

// Printed as the test's name, spaces as underscores (14336x5120_a16): CTest
// keeps no timings of a test whose name has a space.
void PrintTo(const Fp8Route& route, std::ostream* os) {
  for (const char* c = route.name; *c != '\0'; ++c) *os << (*c == ' ' ? '_' : *c);
}

std::vector<int> band_edges(const Fp8Route& route) {
  std::vector<int> edges;
  for (int t = 1; t <= route.last_t; ++t) {
    if (t == 1 || route.lookup(t) != route.lookup(t - 1)) {
      if (t > 1 && edges.back() != t - 1) edges.push_back(t - 1);
      edges.push_back(t);
    }
  }
  return edges;
}

const Fp8BandEntry& entry_of(Fp8BandLauncher launcher) {
  for (const Fp8BandEntry& entry : ops::detail::fp8_bands()) {
    if (entry.launch == launcher) return entry;
  }
  throw std::logic_error("the route returned no band");
}

// Each launcher at its band edges on the first route that returns it (a
// launcher has one static K, so every route that shares it differs only in
// N, which the sampled blocks do not see); that every route reaches its
// launchers at these edges is proven by the route tests. One test per route,
// so that they run in parallel.
class LinearFp8RouteParity : public ::testing::TestWithParam<Fp8Route> {};

TEST_P(LinearFp8RouteParity, LaunchersAtTheirBandEdges) {
  static const std::map<std::string, Fp8BandLauncher> emulated = {
#define CASE(name, launch, instance_) {#name, &ops::detail::launch},
#include "emulation/linear_fp8_band_manifest.inc"
#undef CASE
  };
  const Fp8Route& route = GetParam();
  std::map<std::string, const char*> home;
  for (const Fp8Route& r : kRoutes) {
    for (const int t : band_edges(r)) home.emplace(entry_of(r.lookup(t)).name, r.name);
  }
  std::mt19937 rng(5);
  const Format format{QType::FP8};
  for (const int t : band_edges(route)) {
    const Fp8BandEntry& entry = entry_of(route.lookup(t));
    if (std::string(home.at(entry.name)) != route.name) continue;
    SCOPED_TRACE(std::string(route.name) + " T " + std::to_string(t) + " " + entry.name);
    const Fp8BandLauncher launch_emulated = emulated.at(entry.name);
    // Each side quantises its own tokens (the host side only the sampled
    // ones) into its own planes.
    std::vector<std::uint8_t> host_codes(static_cast<std::size_t>(t) * route.k), codes(host_codes.size());
    std::vector<float> host_scales(static_cast<std::size_t>(t)), scales(host_scales.size());
    const Fp8A8Workspace host_planes{host_codes.data(), host_scales.data()};
    const Fp8A8Workspace planes{codes.data(), scales.data()};
    expect_band(
        format, route.n, route.k, t,
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          entry.launch(x, w, out, &host_planes, s);
        },
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          launch_emulated(x, w, out, &planes, s);
        },
        blocks_of(entry.band), rng);
  }
}

// Every block of one launch per route: the band of the smallest T that runs
// two token blocks or more (the last ragged; the K-split route, whose bands
// run one, at its last T), at the route's K and on its N
// cut to three row tiles plus the route's N mod the tile (first, middle and
// last row blocks, and the route's own ragged one).
TEST_P(LinearFp8RouteParity, WholeLaunch) {
  static const std::map<std::string, Fp8BandLauncher> emulated = {
#define CASE(name, launch, instance_) {#name, &ops::detail::launch},
#include "emulation/linear_fp8_band_manifest.inc"
#undef CASE
  };
  const Fp8Route& route = GetParam();
  int t = 1;
  while (t < route.last_t && blocks_of(entry_of(route.lookup(t)).band).tokens >= t) ++t;
  const Fp8BandEntry& entry = entry_of(route.lookup(t));
  const Blocks blocks = blocks_of(entry.band);
  const auto n = static_cast<std::int32_t>(
      std::min<std::int64_t>(route.n, 3 * blocks.row_tile + route.n % blocks.row_tile));
  SCOPED_TRACE(std::string(route.name) + " (" + std::to_string(n) + " rows) T " + std::to_string(t) + " " +
               entry.name);
  const Fp8BandLauncher launch_emulated = emulated.at(entry.name);
  std::vector<std::uint8_t> host_codes(static_cast<std::size_t>(t) * route.k), codes(host_codes.size());
  std::vector<float> host_scales(static_cast<std::size_t>(t)), scales(host_scales.size());
  const Fp8A8Workspace host_planes{host_codes.data(), host_scales.data()};
  const Fp8A8Workspace planes{codes.data(), scales.data()};
  std::mt19937 rng(7);
  expect_whole_launch(
      Format{QType::FP8}, n, route.k, t,
      [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
        entry.launch(x, w, out, &host_planes, s);
      },
      [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
        launch_emulated(x, w, out, &planes, s);
      },
      blocks.exact, rng);
}

INSTANTIATE_TEST_SUITE_P(Routes, LinearFp8RouteParity, ::testing::ValuesIn(kRoutes));

// Every band is some route's, and the plain linear units' instances are
// tested here only: each must be run by some band.
TEST(LinearFp8Routes, EveryBandIsRoutedAndEveryLinearUnitInstanceIsRunByABand) {
  std::set<std::string> routed;
  for (const Fp8Route& r : kRoutes) {
    for (int t = 1; t <= r.last_t; ++t) routed.insert(entry_of(r.lookup(t)).name);
  }
  EXPECT_EQ(routed.size(), ops::detail::fp8_bands().size());
  std::set<std::string> run;
#define CASE(name, launch, instance) run.insert(#instance);
#include "emulation/linear_fp8_band_manifest.inc"
#undef CASE
#define CASE(name, launch, ...) EXPECT_EQ(run.count(#name), 1u) << #name;
#include "emulation/linear_fp8_linear_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
