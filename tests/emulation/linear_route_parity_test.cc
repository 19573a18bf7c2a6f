// Parity of the linear band launchers, as the Q8 and BF16 routes pick them,
// with the host backend's launchers of the same bands, at the first and last
// token count of their bands (the first of an open last band). The cuda
// launcher runs at the full weight shape with its blocks sampled: the last
// row block (ragged where the row tile does not divide N) and the last token
// block (ragged where the tokens per block do not divide T). The host
// launcher computes the same rows and tokens in the band's rounding, on a
// view of the sampled rows. Full-size weight planes are reserved address
// space, filled only in the sampled rows.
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

#include "backend/sim/block_sample.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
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

// Where the sampled block of a band's launch lies: row tile, tokens per
// block, and whether the grid folds row and token tiles into grid.x.
struct Blocks {
  std::int64_t row_tile;
  std::int64_t tokens;
  bool folded;
};

Blocks blocks_of(const ops::detail::Q8Band& band, int) {
  using ops::detail::Q8BandKind;
  const std::int64_t tokens = ops::detail::q8_band_slice_unit(band);
  switch (band.kind) {
    case Q8BandKind::Mma:
      return {band.mma.row_tile, tokens, false};
    case Q8BandKind::Simt:
    case Q8BandKind::Gemv:
      return {band.simt.row_tile, tokens, false};
    default:
      return {16, tokens, false};
  }
}

Blocks blocks_of(const ops::detail::Bf16Band& band, int) {
  using ops::detail::Bf16Kind;
  const bool folded = band.shape.kind == Bf16Kind::Mma || band.shape.kind == Bf16Kind::TmaMma;
  return {band.shape.row_tile, ops::detail::bf16_slice_unit(band.shape), folded};
}

// A pair band launches the schedule it takes for T.
Blocks blocks_of(const ops::detail::NibbleBand& pair, int t) {
  using ops::detail::NibbleBandKind;
  const ops::detail::NibbleBand band = ops::detail::nibble_band_for(pair, t);
  const std::int64_t tokens = ops::detail::nibble_band_slice_unit(band);
  switch (band.kind) {
    case NibbleBandKind::SlicedK:
      return {band.sliced_k.row_tile, tokens, false};
    case NibbleBandKind::Mma:
    case NibbleBandKind::MmaPair:
      return {band.mma.row_tile, tokens, false};
    default:
      return {band.simt.rows, tokens, false};
  }
}

// Q8: codes of padded K (= K) bytes per row and FP16 scales per 32; BF16: K
// values per row; Q4, Q5, Q6: padded K (K rounded up to 128) nibbles and 0,
// 1 or 2 high bits per element per row, FP16 scales per 64.
struct Format {
  QType qtype;
  bool nibble() const { return qtype != QType::BF16 && qtype != QType::Q8_G32_FP16; }
  int high_bits() const { return qtype == QType::Q5_G64_FP16 ? 1 : qtype == QType::Q6_G64_FP16 ? 2 : 0; }
  std::int64_t padded(std::int64_t k) const { return nibble() ? (k + 127) / 128 * 128 : k; }
  std::int64_t row_bytes(std::int64_t k) const {
    return qtype == QType::BF16 ? 2 * k : nibble() ? padded(k) / 2 : k;
  }
  std::int64_t high_bytes(std::int64_t k) const { return padded(k) * high_bits() / 8; }
  std::int64_t scale_bytes(std::int64_t k) const {
    return qtype == QType::BF16 ? 0 : nibble() ? padded(k) / 32 : k / 32 * 2;
  }
  Weight weight(std::uint64_t data, std::uint64_t high, std::uint64_t scales, std::int32_t n,
                std::int32_t k) const {
    Weight w;
    w.rank = 2;
    w.rows = n;
    w.k = k;
    w.shape = w.padded_shape = {n, k, 1, 1};
    w.padded_shape[1] = static_cast<std::int32_t>(padded(k));
    w.qtype = qtype;
    w.qdata = data;
    if (qtype == QType::BF16) {
      w.layout = WeightLayout::Direct;
      w.payload_bytes = static_cast<std::uint64_t>(n) * k * 2;
    } else {
      w.layout = WeightLayout::RowSplit;
      w.scale_dtype = DType::FP16;
      w.group = w.group_size = nibble() ? 64 : 32;
      w.scales = scales;
      w.high = high_bits() != 0 ? high : 0;
      w.payload_bytes = static_cast<std::uint64_t>(n) *
                        static_cast<std::uint64_t>(row_bytes(k) + high_bytes(k) + scale_bytes(k));
    }
    return w;
  }
  // Random rows [first, n): codes (and high bits) of every value, small
  // scales; BF16 values in [-0.05, 0.05).
  void fill(const Weight& w, std::int64_t first, std::mt19937& rng) const {
    const std::int64_t n = w.rows, k = w.k;
    if (qtype == QType::BF16) {
      fill_bf16(reinterpret_cast<std::uint16_t*>(w.qdata) + first * k,
                static_cast<std::size_t>((n - first) * k), rng, -0.05f, 0.05f);
      return;
    }
    std::uniform_int_distribution<int> byte(0, 255);
    const auto fill_bytes = [&](std::uint64_t plane, std::int64_t per_row) {
      for (std::int64_t i = first * per_row; i < n * per_row; ++i)
        reinterpret_cast<std::uint8_t*>(plane)[i] = static_cast<std::uint8_t>(byte(rng));
    };
    fill_bytes(w.qdata, row_bytes(k));
    if (high_bits() != 0) fill_bytes(w.high, high_bytes(k));
    std::uniform_real_distribution<float> scale(nibble() ? 0.002f : 0.0003f, nibble() ? 0.004f : 0.0006f);
    const std::int64_t per_row = scale_bytes(k) / 2;
    for (std::int64_t g = first * per_row; g < n * per_row; ++g)
      reinterpret_cast<std::uint16_t*>(w.scales)[g] = float_to_fp16(scale(rng));
  }
};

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

void expect_band(const Format& format, std::int32_t n, std::int32_t k, int t, LinearLauncher host,
                 LinearLauncher emulated, const Blocks& blocks, std::mt19937& rng) {
  const std::int64_t row_blocks = (n + blocks.row_tile - 1) / blocks.row_tile;
  const std::int64_t r0 = (row_blocks - 1) * blocks.row_tile;
  const std::int64_t token_blocks = (t + blocks.tokens - 1) / blocks.tokens;
  const std::int64_t t0 = (token_blocks - 1) * blocks.tokens;
  const auto count = static_cast<std::int32_t>(t - t0);

  Reservation planes(static_cast<std::uint64_t>(n) *
                         (format.row_bytes(k) + format.high_bytes(k) + format.scale_bytes(k)) +
                     (1u << 20));
  const std::uint64_t data = planes.take(static_cast<std::uint64_t>(n) * format.row_bytes(k));
  const std::uint64_t high = planes.take(static_cast<std::uint64_t>(n) * format.high_bytes(k) + 256);
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * format.scale_bytes(k) + 256);
  const Weight weight = format.weight(data, high, scales, n, k);
  format.fill(weight, r0, rng);
  const Weight rows =
      format.weight(data + r0 * format.row_bytes(k), high + r0 * format.high_bytes(k),
                    scales + r0 * format.scale_bytes(k), static_cast<std::int32_t>(n - r0), k);

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k) * t, "x");
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  fill_bf16(x + t0 * k, static_cast<std::size_t>(count) * k, rng, -1.0f, 1.0f);
  std::vector<DeviceBuffers::Range> checked;
  for (std::int64_t token = t0; token < t; ++token)
    checked.push_back({static_cast<std::size_t>((token * n + r0) * 2),
                       static_cast<std::size_t>((token + 1) * n * 2), Element::Bf16});
  b.compare_only(out, checked);

  sim::set_block_sample([&](const std::string&, const dim3& block) {
    if (blocks.folded) return block.x == row_blocks * token_blocks - 1;
    return block.x == row_blocks - 1 && block.y == token_blocks - 1;
  });
  b.expect_parity(
      [&] {
        host(tensor(x + t0 * k, DType::BF16, {k, count}), rows,
             tensor(out + t0 * n + r0, DType::BF16, {n, count}), b.stream());
      },
      [&] {
        emulated(tensor(x, DType::BF16, {k, t}), weight, tensor(out, DType::BF16, {n, t}), b.stream());
      });
  sim::set_block_sample({});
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

TEST(LinearRouteParity, EveryQ4LauncherAtItsBandEdges) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q4_band_manifest.inc"
#undef CASE
  };
  expect_every_launcher(Format{QType::Q4_G64_FP16}, ops::detail::q4_linear_shapes(), ops::detail::q4_bands(),
                        emulated, nibble_shape(640));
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
