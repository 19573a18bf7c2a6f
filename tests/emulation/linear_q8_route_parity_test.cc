// Parity of the Q8 band launchers, as the routes pick them, with the host
// backend's launchers of the same bands, at the first and last token count
// of their bands (the first of an open last band). The cuda launcher runs
// at the full
// weight shape with its blocks sampled: the last row block (ragged where
// the row tile does not divide N) and the last token block (ragged where the
// tokens per block do not divide T). The
// host launcher computes the same rows and tokens in the band's rounding,
// on a view of the sampled rows. Full-size weight planes are reserved
// address space, filled only in the sampled rows.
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
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/q8/q8_bands.h"

namespace drelix::emulation {
namespace {

using ops::detail::LinearLauncher;
using ops::detail::Q8Band;
using ops::detail::Q8BandKind;

// The emulated launcher of every band, by name.
const std::map<std::string, LinearLauncher>& emulated_bands() {
  static const std::map<std::string, LinearLauncher> bands = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q8_band_manifest.inc"
#undef CASE
  };
  return bands;
}

const ops::detail::Q8BandEntry& host_band(LinearLauncher launcher) {
  for (const auto& entry : ops::detail::q8_bands()) {
    if (entry.launch == launcher) return entry;
  }
  throw std::logic_error("the route returned no band");
}

std::int64_t row_tile(const Q8Band& band) {
  switch (band.kind) {
    case Q8BandKind::Mma:
      return band.mma.row_tile;
    case Q8BandKind::Simt:
    case Q8BandKind::Gemv:
      return band.simt.row_tile;
    default:
      return 16;
  }
}

// A Q8 weight of n x k (k a multiple of 128) over reserved planes.
Weight q8_weight(std::uint64_t codes, std::uint64_t scales, std::int32_t n, std::int32_t k) {
  Weight w;
  w.rank = 2;
  w.rows = n;
  w.k = k;
  w.shape = w.padded_shape = {n, k, 1, 1};
  w.qtype = QType::Q8_G32_FP16;
  w.layout = WeightLayout::RowSplit;
  w.scale_dtype = DType::FP16;
  w.group = w.group_size = 32;
  w.qdata = codes;
  w.scales = scales;
  w.payload_bytes = 34ull * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k / 32);
  return w;
}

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

void expect_band(std::int32_t n, std::int32_t k, int t, LinearLauncher host, std::mt19937& rng) {
  const auto& entry = host_band(host);
  SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + " T " + std::to_string(t) + " " + entry.name);
  const LinearLauncher emulated = emulated_bands().at(entry.name);
  const std::int64_t tile = row_tile(entry.band);
  const std::int64_t block_x = (n + tile - 1) / tile - 1;
  const std::int64_t r0 = block_x * tile;
  const std::int64_t unit = ops::detail::q8_band_slice_unit(entry.band);
  const std::int64_t last_y = (t + unit - 1) / unit - 1;

  Reservation planes(static_cast<std::uint64_t>(n) * k * 2 + (1u << 20));
  const std::uint64_t codes = planes.take(static_cast<std::uint64_t>(n) * k);
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * (k / 32) * 2);
  const Weight weight = q8_weight(codes, scales, n, k);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.0003f, 0.0006f);
  for (std::int64_t i = r0 * k; i < static_cast<std::int64_t>(n) * k; ++i)
    reinterpret_cast<std::uint8_t*>(codes)[i] = static_cast<std::uint8_t>(byte(rng));
  for (std::int64_t g = r0 * (k / 32); g < static_cast<std::int64_t>(n) * (k / 32); ++g)
    reinterpret_cast<std::uint16_t*>(scales)[g] = float_to_fp16(scale(rng));
  Weight rows = q8_weight(codes + r0 * k, scales + r0 * (k / 32) * 2, static_cast<std::int32_t>(n - r0), k);

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k) * t, "x");
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  const std::vector<std::int64_t> blocks_y{last_y};
  std::vector<DeviceBuffers::Range> checked;
  for (const std::int64_t y : blocks_y) {
    const std::int64_t t0 = y * unit, count = std::min<std::int64_t>(unit, t - t0);
    fill_bf16(x + t0 * k, static_cast<std::size_t>(count * k), rng, -1.0f, 1.0f);
    for (std::int64_t token = t0; token < t0 + count; ++token)
      checked.push_back({static_cast<std::size_t>((token * n + r0) * 2),
                         static_cast<std::size_t>((token + 1) * n * 2), Element::Bf16});
  }
  b.compare_only(out, checked);

  const auto at = [](const void* p, std::int64_t elements) {
    return reinterpret_cast<std::uint64_t>(static_cast<const std::uint16_t*>(p) + elements);
  };
  sim::set_block_sample(
      [&](const std::string&, const dim3& block) { return block.x == block_x && block.y == last_y; });
  b.expect_parity(
      [&] {
        for (const std::int64_t y : blocks_y) {
          const std::int64_t t0 = y * unit;
          const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(unit, t - t0));
          host(tensor(reinterpret_cast<void*>(at(x, t0 * k)), DType::BF16, {k, count}), rows,
               tensor(reinterpret_cast<void*>(at(out, t0 * n + r0)), DType::BF16, {n, count}), b.stream());
        }
      },
      [&] {
        emulated(tensor(x, DType::BF16, {k, t}), weight, tensor(out, DType::BF16, {n, t}), b.stream());
      });
  sim::set_block_sample({});
}

// Every launcher at the first and last T of each band that returns it: a
// per-shape launcher on its rows, a shape-independent one (the generic MMA,
// SIMT, sliced-K and GEMV launchers) on the row of smallest K that routes to
// it, where its blocks are cheapest to emulate. That every row reaches its
// launchers at these edges is proven by the route tests.
TEST(LinearQ8RouteParity, EveryLauncherAtItsBandEdges) {
  const auto shapes = ops::detail::q8_linear_shapes();
  std::map<std::string, const ops::detail::LinearShapeRoute*> home;
  for (const auto& row : shapes) {
    for (const int t : band_edges(row.route)) {
      const auto*& best = home[host_band(row.route(t)).name];
      if (best == nullptr || row.k < best->k) best = &row;
    }
  }
  std::mt19937 rng(3);
  for (const auto& row : shapes) {
    for (const int t : band_edges(row.route)) {
      if (home.at(host_band(row.route(t)).name) != &row) continue;
      expect_band(static_cast<std::int32_t>(row.n), static_cast<std::int32_t>(row.k), t, row.route(t), rng);
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
