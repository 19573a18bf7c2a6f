// Parity of one whole launch per row of the BF16, Q4, Q5, Q6 and Q8 shape
// tables: the band the row's route picks at a small T runs every block of
// its grid at the row's K (the Q8 MMA bands, which take any K, at 1024) on
// a cut of the row's N (the band-edge tests run only the last row
// and token block), against the host backend's launcher of the same band
// over all rows and tokens. A block that reads or writes another block's
// rows or tokens, or a first or middle block that skips its work, shows
// here and not in a sampled run.
//
// Tolerance: that of the kernels' templates, exact where the host follows
// the kernel's summation order.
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

#include "emulation/band_parity.h"
#include "ops/linear/bf16/bf16_bands.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/q4/q4_bands.h"
#include "ops/linear/q5/q5_bands.h"
#include "ops/linear/q6/q6_bands.h"
#include "ops/linear/q8/q8_bands.h"

namespace drelix::emulation {
namespace {

using ops::detail::LinearLauncher;
using ops::detail::LinearShapeRoute;

// The output stride a band is compiled for (0: the output's rows).
std::int32_t output_rows_of(const ops::detail::Q8Band& band) { return band.output_rows; }
template <typename Band>
std::int32_t output_rows_of(const Band&) {
  return 0;
}

// The K a band's whole launch runs at: the Q8 MMA bands take any K and run
// at 1024 (16 tiles of K 64 or 8 of K 128, the blocks' rows and tokens as at
// the row's K); every other band at its row's K.
std::int32_t k_of(const ops::detail::Q8Band& band, std::int32_t k) {
  return band.kind == ops::detail::Q8BandKind::Mma ? 1024 : k;
}
template <typename Band>
std::int32_t k_of(const Band&, std::int32_t k) {
  return k;
}

// The route's answer at T, or null where a guarded route refuses T.
LinearLauncher route_at(const LinearShapeRoute& row, int t) {
  try {
    return row.route(t);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

// Per row, the launch at the smallest T whose band runs two token blocks
// or more (the last ragged), at the row's K and on its N cut to three row
// tiles plus the row's N mod the tile (first, middle and last row blocks,
// and the row's own ragged one): every row and token block runs; emulating
// the rows' full N would cost minutes per table. At the K of k_of.
template <typename Entry>
void expect_every_row_whole(const Format& format, std::span<const LinearShapeRoute> shapes,
                            std::span<const Entry> bands,
                            const std::map<std::string, LinearLauncher>& emulated) {
  constexpr int kPastEveryEdge = 2200;
  std::mt19937 rng(11);
  for (const LinearShapeRoute& row : shapes) {
    const Entry* entry = nullptr;
    int t = 1;
    for (; t <= kPastEveryEdge && entry == nullptr; ++t) {
      const LinearLauncher launcher = route_at(row, t);
      if (launcher == nullptr) continue;
      for (const Entry& e : bands) {
        if (e.launch == launcher && blocks_of(e.band, t).tokens < t) entry = &e;
      }
    }
    --t;
    ASSERT_NE(entry, nullptr) << row.n << "x" << row.k << ": no band runs two token blocks";
    const std::int64_t tile = blocks_of(entry->band, t).row_tile;
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(row.n, 3 * tile + row.n % tile));
    const std::int32_t k = k_of(entry->band, static_cast<std::int32_t>(row.k));
    SCOPED_TRACE(std::to_string(row.n) + "x" + std::to_string(row.k) + " (" + std::to_string(n) +
                 " rows, K " + std::to_string(k) + ") T " + std::to_string(t) + " " + entry->name);
    expect_whole_launch(format, n, k, t, entry->launch, emulated.at(entry->name),
                        blocks_of(entry->band, t).exact, rng, output_rows_of(entry->band));
  }
}

TEST(LinearRouteWholeLaunch, EveryQ8Row) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q8_band_manifest.inc"
#undef CASE
  };
  expect_every_row_whole(Format{QType::Q8_G32_FP16}, ops::detail::q8_linear_shapes(), ops::detail::q8_bands(),
                         emulated);
}

TEST(LinearRouteWholeLaunch, EveryBf16Row) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_bf16_band_manifest.inc"
#undef CASE
  };
  expect_every_row_whole(Format{QType::BF16}, ops::detail::bf16_linear_shapes(), ops::detail::bf16_bands(),
                         emulated);
}

TEST(LinearRouteWholeLaunch, EveryQ4Row) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q4_band_manifest.inc"
#undef CASE
  };
  expect_every_row_whole(Format{QType::Q4_G64_FP16}, ops::detail::q4_linear_shapes(), ops::detail::q4_bands(),
                         emulated);
}

TEST(LinearRouteWholeLaunch, EveryQ5Row) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q5_band_manifest.inc"
#undef CASE
  };
  expect_every_row_whole(Format{QType::Q5_G64_FP16}, ops::detail::q5_linear_shapes(), ops::detail::q5_bands(),
                         emulated);
}

TEST(LinearRouteWholeLaunch, EveryQ6Row) {
  static const std::map<std::string, LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q6_band_manifest.inc"
#undef CASE
  };
  expect_every_row_whole(Format{QType::Q6_G64_FP16}, ops::detail::q6_linear_shapes(), ops::detail::q6_bands(),
                         emulated);
}

}  // namespace
}  // namespace drelix::emulation
