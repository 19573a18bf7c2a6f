// Parity of the linear band launchers, as the Q8 and BF16 routes pick them,
// with the host backend's launchers of the same bands, at the first and last
// token count of their bands (the first of an open last band), on sampled
// blocks (emulation/band_parity.h).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "ops/linear/bf16/bf16_bands.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/q8/q8_bands.h"

namespace drelix::emulation {
namespace {

using ops::detail::LinearLauncher;
using ops::detail::LinearShapeRoute;

// The first and last T of every band of a route (the first of the last one).
std::vector<int> band_edges(ops::detail::LinearRoute route) {
  constexpr int kPastEveryEdge = 2200;
  std::vector<int> edges{1};
  for (int t = 2; t <= kPastEveryEdge; ++t) {
    if (route(t) != route(t - 1)) {
      if (edges.back() != t - 1) edges.push_back(t - 1);
      edges.push_back(t);
    }
  }
  return edges;
}

// Every launcher at the first and last T of each band that returns it: on
// the row of smallest K that routes to it (a per-shape launcher has one
// row, a shape-independent one is cheapest to emulate there). That every
// row reaches its launchers at these edges is proven by the route tests.
template <typename Entry>
void expect_every_launcher(const Format& format, std::span<const LinearShapeRoute> shapes,
                           std::span<const Entry> bands,
                           const std::map<std::string, LinearLauncher>& emulated) {
  const auto entry_of = [&](LinearLauncher launcher) -> const Entry& {
    for (const Entry& entry : bands) {
      if (entry.launch == launcher) return entry;
    }
    throw std::logic_error("the route returned no band");
  };
  std::map<std::string, const LinearShapeRoute*> home;
  for (const auto& row : shapes) {
    for (const int t : band_edges(row.route)) {
      const auto*& best = home[entry_of(row.route(t)).name];
      if (best == nullptr || row.k < best->k) best = &row;
    }
  }
  std::mt19937 rng(3);
  for (const auto& row : shapes) {
    for (const int t : band_edges(row.route)) {
      const Entry& entry = entry_of(row.route(t));
      if (home.at(entry.name) != &row) continue;
      SCOPED_TRACE(std::to_string(row.n) + "x" + std::to_string(row.k) + " T " + std::to_string(t) + " " +
                   entry.name);
      expect_band(format, static_cast<std::int32_t>(row.n), static_cast<std::int32_t>(row.k), t, entry.launch,
                  emulated.at(entry.name), blocks_of(entry.band), rng);
    }
  }
}

TEST(LinearRouteParity, EveryQ8LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q8_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::Q8_G32_FP16}, ops::detail::q8_linear_shapes(), ops::detail::q8_bands(),
                        emulated);
}

TEST(LinearRouteParity, EveryBf16LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_bf16_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::BF16}, ops::detail::bf16_linear_shapes(), ops::detail::bf16_bands(),
                        emulated);
}

}  // namespace
}  // namespace drelix::emulation
