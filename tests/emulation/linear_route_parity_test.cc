// Parity of the linear band launchers, as the Q8 and BF16 routes pick them,
// with the host backend's launchers of the same bands, at the first and last
// token count of their bands (the first of an open last band). The cuda
// launcher runs at the full weight shape with its blocks sampled: the last
// row block (ragged where the row tile does not divide N) and the last token
// block (ragged where the tokens per block do not divide T). The host
// launcher computes the same rows and tokens in the band's rounding, on a
// view of the sampled rows. Full-size weight planes are reserved address
// space, filled only in the sampled rows. The Q8 MMA launchers, which take
// any K, run at K 1024.
//
// Tolerance: that of the kernels' templates (the summation order differs,
// which can flip the one BF16 rounding by one unit).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "emulation/band_parity.h"
#include "ops/linear/bf16/bf16_bands.h"
#include "ops/linear/bf16/bf16_template_plan.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/q4/q4_bands.h"
#include "ops/linear/q5/q5_bands.h"
#include "ops/linear/q6/q6_bands.h"
#include "ops/linear/q8/q8_bands.h"

namespace drelix::emulation {
namespace {

using ops::detail::LinearLauncher;
using ops::detail::LinearShapeRoute;

// The first and last T of every band of a route (the first of the last one).
std::vector<int> band_edges(ops::detail::LinearRoute route) {
  constexpr int kPastEveryEdge = 2200;
  const auto answers = [&](int t) {
    try {
      return route(t);
    } catch (const std::invalid_argument&) {  // guarded routes take multiples of 4
      return static_cast<LinearLauncher>(nullptr);
    }
  };
  std::vector<int> edges;
  int last = 0;
  for (int t = 1; t <= kPastEveryEdge; ++t) {
    if (answers(t) == nullptr) continue;
    if (last == 0 || answers(t) != answers(last)) {
      if (last != 0 && edges.back() != last) edges.push_back(last);
      edges.push_back(t);
    }
    last = t;
  }
  return edges;
}

// Every launcher at the first and last T of each band that returns it: on
// the row of smallest K that routes to it (a per-shape launcher has one
// row, a shape-independent one is cheapest to emulate there). That every
// row reaches its launchers at these edges is proven by the route tests.
// `shape_of(band, row N, row K, edge number)` is the {N, K} a launcher runs
// at (its row's unless it says otherwise).
template <typename Entry, typename ShapeOf>
void expect_every_launcher(const Format& format, std::span<const LinearShapeRoute> shapes,
                           std::span<const Entry> bands,
                           const std::map<std::string, LinearLauncher>& emulated, ShapeOf&& shape_of) {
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
  std::map<std::string, int> edges_run;
  for (const auto& row : shapes) {
    for (const int t : band_edges(row.route)) {
      const Entry& entry = entry_of(row.route(t));
      if (home.at(entry.name) != &row) continue;
      const auto [n, k] = shape_of(entry.band, static_cast<std::int32_t>(row.n),
                                   static_cast<std::int32_t>(row.k), edges_run[entry.name]++);
      SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + " T " + std::to_string(t) + " " +
                   entry.name);
      expect_band(format, n, k, t, entry.launch, emulated.at(entry.name), blocks_of(entry.band, t), rng);
    }
  }
}

template <typename Entry>
void expect_every_launcher(const Format& format, std::span<const LinearShapeRoute> shapes,
                           std::span<const Entry> bands,
                           const std::map<std::string, LinearLauncher>& emulated) {
  expect_every_launcher(format, shapes, bands, emulated,
                        [](const auto&, std::int32_t n, std::int32_t k, int) {
                          return std::pair<std::int32_t, std::int32_t>{n, k};
                        });
}

// The Q4, Q5 and Q6 launchers take any N, and those without a static K any
// K: they run on 256 rows plus the row's last partial 64 (the same ragged
// row blocks), at a small K whose steps are whole (1024) at their
// even-numbered edges and at one whose steps are not at the odd ones (640:
// not a whole number of 256 or 1024; Q5 1000: not even a whole number of
// 128, so its rows are padded).
auto nibble_shape(std::int32_t unaligned) {
  return [unaligned](const ops::detail::NibbleBand& band, std::int32_t n, std::int32_t k, int edge) {
    const std::int32_t rows = 256 + n % 64;
    const bool static_k = band.simt.static_k != 0 || band.sliced_k.static_k != 0;
    return std::pair<std::int32_t, std::int32_t>{rows, static_k ? k : edge % 2 == 0 ? 1024 : unaligned};
  };
}

// The Q8 MMA launchers take any K: they run on their row's N at K 1024, 16
// tiles of K 64 or 8 of K 128 (the activation ring turns over, the scales
// reload), as at their rows' K (up to 16384) at a sixteenth of the work or
// less. The other launchers run at their row's K (most are compiled for it).
TEST(LinearRouteParity, EveryQ8LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q8_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::Q8_G32_FP16}, ops::detail::q8_linear_shapes(), ops::detail::q8_bands(),
                        emulated, [](const ops::detail::Q8Band& band, std::int32_t n, std::int32_t k, int) {
                          const bool mma = band.kind == ops::detail::Q8BandKind::Mma;
                          return std::pair<std::int32_t, std::int32_t>{n, mma ? 1024 : k};
                        });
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

TEST(LinearRouteParity, EveryQ4LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q4_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::Q4_G64_FP16}, ops::detail::q4_linear_shapes(), ops::detail::q4_bands(),
                        emulated, nibble_shape(640));
}

// The Q4 row-warp launchers at a K whose warp ranges run a whole ring
// stage and then a partial one (1152: 18 groups; the one-warp GEMV streams
// 16 + 2 groups, the first of the SIMT's two warps 8 + 2): the band edges
// above run one stage per warp.
TEST(LinearRouteParity, Q4RingsRunWholeThenPartialStages) {
  const struct {
    std::string name;
    LinearLauncher emulated;
    int t;
  } cases[] = {
      {"gemv_any", &ops::detail::launch_q4_gemv_any, 1},
      {"simt_t1", &ops::detail::launch_q4_simt_t1, 3},
      {"simt_t4", &ops::detail::launch_q4_simt_t4, 7},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : ops::detail::q4_bands()) {
      if (entry.name != c.name) continue;
      expect_band(Format{QType::Q4_G64_FP16}, 260, 1152, c.t, entry.launch, c.emulated,
                  blocks_of(entry.band, c.t), rng);
    }
  }
}

TEST(LinearRouteParity, EveryQ5LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q5_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::Q5_G64_FP16}, ops::detail::q5_linear_shapes(), ops::detail::q5_bands(),
                        emulated, nibble_shape(1000));
}

TEST(LinearRouteParity, EveryQ6LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q6_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::Q6_G64_FP16}, ops::detail::q6_linear_shapes(), ops::detail::q6_bands(),
                        emulated, nibble_shape(640));
}

}  // namespace
}  // namespace drelix::emulation
