// Parity of the NVFP4 routes' instances with the host reference in the
// band's rounding, at the first and last token count of the bands of every
// shape and path (the first of an open last band, and one past a whole
// number of its token tiles), each instance at the first edge that reaches
// it (the routes' tests prove every edge picks its band; the instances'
// parity test runs whole and ragged token tiles). The instance runs at the full weight shape
// with its blocks sampled: the last row block (for the GEMV, whose blocks
// interleave rows, the blocks of the last 128 rows) and the last token
// block (the TMA linear: its last linear block); the reference computes the
// last 128 rows (a whole row of scale tiles) of those tokens, and the rows
// the sampled blocks write are compared. Full-size weight planes are reserved address space, filled only
// in the last 128 rows. A4 activations are random codes with scales in the
// band's layout (the quantiser has its own tests). One launch per shape and
// path also runs every block of its grid, on a cut of the shape's rows.
//
// Tolerance: that of the kernels' templates (the summation order differs,
// which can flip the one BF16 rounding by one unit).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/numeric_codecs.h"
#include "emulation/nvfp4_planes.h"
#include "emulation/parity.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_dflash2_routes.h"
#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_routes.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear_add/nvfp4/nvfp4_linear_add_routes.h"

namespace drelix::emulation {
namespace {

using ops::detail::Nvfp4Kind;
using ops::detail::Nvfp4LaunchShape;
using ops::detail::Nvfp4RouteBand;
using ops::reference::LinearArithmetic;

constexpr std::int64_t kTail = 128;  // reference rows: the last row of scale tiles

// A full-size weight in reserved address space, random in its last 128
// rows only (what the sampled blocks read), and the view of those rows.
struct TailWeight {
  Nvfp4Planes planes;
  Weight weight, tail;
  TailWeight(std::int32_t n, std::int32_t k, std::mt19937& rng) : planes(n, k) {
    planes.fill(n - kTail, kTail, rng);
    weight = planes.rows(0, n);
    tail = planes.rows(n - kTail, static_cast<std::int32_t>(kTail));
  }
};

bool is_tma(const Nvfp4RouteBand& band) { return band.tma_geometry != Nvfp4RouteBand::kNoTma; }

// Tokens per block of a band's launch (all tokens for GEMV and SIMT).
std::int64_t token_tile_of(const Nvfp4RouteBand& band, std::int64_t t) {
  if (is_tma(band)) return band.layout == ops::Nvfp4ScaleLayout::Tiles128 ? 128 : 256;
  const Nvfp4LaunchShape& s = ops::detail::kNvfp4Instances[band.instance].shape;
  return s.kind == Nvfp4Kind::Gemv || s.kind == Nvfp4Kind::Simt ? t : s.token_tile;
}

std::vector<int> edges_of(std::span<const Nvfp4RouteBand> bands) {
  std::vector<int> edges;
  int first = 1;
  for (const Nvfp4RouteBand& b : bands) {
    edges.push_back(first);
    if (&b == &bands.back()) {
      if (first > 1) edges.push_back(first + static_cast<int>(token_tile_of(b, first)));
    } else if (b.last_t != first) {
      edges.push_back(b.last_t);
    }
    first = b.last_t + 1;
  }
  return edges;
}

// One band at T tokens; with the residual epilogue the output starts as a
// random residual that the reference adds in (after the alpha multiply on
// the TMA linear's tiled scales, fused into it otherwise).
void expect_band(std::int32_t n, std::int32_t k, int t, bool a4, const Nvfp4RouteBand& band,
                 ops::Nvfp4Epilogue epilogue, std::mt19937& rng) {
  const bool tma = is_tma(band);
  const bool residual = epilogue == ops::Nvfp4Epilogue::ResidualAdd;
  const Nvfp4LaunchShape& s = ops::detail::kNvfp4Instances[band.instance].shape;
  SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + (a4 ? " A4" : " A16") + " T " +
               std::to_string(t) + " " +
               (tma ? std::string("tma") : std::string(ops::detail::kNvfp4Instances[band.instance].name)));
  const bool rows_kernel = !tma && (s.kind == Nvfp4Kind::Gemv || s.kind == Nvfp4Kind::Simt);
  const std::int64_t token_tile = token_tile_of(band, t);
  const std::int64_t token_blocks = (t + token_tile - 1) / token_tile;
  const std::int64_t t0 = (token_blocks - 1) * token_tile, count = t - t0;
  const std::int64_t r0 = n - kTail;
  const std::int64_t row_tile = tma ? 128 : s.row_tile;
  const std::int64_t compared_rows = !tma && s.kind == Nvfp4Kind::Gemv ? kTail : row_tile;

  const TailWeight planes(n, k, rng);
  const Weight& w = planes.weight;
  const Weight& tail = planes.tail;
  const std::uint64_t codes = w.qdata, scales = w.scales;

  DeviceBuffers b;
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  std::vector<DeviceBuffers::Range> checked;
  for (std::int64_t token = t0; token < t; ++token)
    checked.push_back({static_cast<std::size_t>((token * n + n - compared_rows) * 2),
                       static_cast<std::size_t>((token + 1) * n * 2), Element::Bf16});
  b.compare_only(out, checked);
  if (residual) fill_bf16(out + t0 * n, static_cast<std::size_t>(count * n), rng, -4.0f, 4.0f);

  ops::reference::LinearProblem p;
  p.weight = &tail;
  p.tokens = count;
  p.out = out + t0 * n + r0;
  p.out_token_stride = n;
  if (residual) {
    p.residual = p.out;
    p.residual_token_stride = n;
  }
  const Tensor out_tensor(reinterpret_cast<std::uint64_t>(out), DType::BF16, {n, t});
  std::uint16_t* x = nullptr;
  std::uint8_t *x_codes = nullptr, *x_scales = nullptr;
  if (a4) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> scale(0x28, 0x48);
    x_codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(t) * k / 2, "x codes");
    // Tiled scale planes hold whole tiles (the padding tokens' codes are
    // zero-filled by the copies).
    const std::int64_t scale_tokens = tma ? token_blocks * token_tile : t;
    x_scales = b.allocate<std::uint8_t>(static_cast<std::size_t>(scale_tokens) * k / 16, "x scales");
    for (std::int64_t i = t0 * k / 2; i < std::int64_t{t} * k / 2; ++i)
      x_codes[i] = static_cast<std::uint8_t>(byte(rng));
    for (std::int64_t i = t0 * k / 16; i < scale_tokens * k / 16; ++i)
      x_scales[i] = static_cast<std::uint8_t>(scale(rng));
    p.a4_scale_layout = tma ? band.layout : ops::Nvfp4ScaleLayout::RowMajor;
    p.arithmetic = LinearArithmetic::A4Activations;
    p.activation_codes = x_codes + t0 * k / 2;
    p.activation_scales = x_scales + t0 * k / 16;
  } else {
    x = b.allocate<std::uint16_t>(static_cast<std::size_t>(t) * k, "x");
    fill_bf16(x + t0 * k, static_cast<std::size_t>(count * k), rng, -1.0f, 1.0f);
    p.x = x + t0 * k;
    p.arithmetic = rows_kernel ? LinearArithmetic::Fp32WeightChain : LinearArithmetic::Bf16Weight;
  }

  const std::int64_t row_blocks = n / row_tile;
  sim::set_block_sample([&](const std::string&, const dim3& block) {
    // The TMA kernel walks the token tiles of a row block in consecutive
    // linear block indices: the last index is the last tile of the last rows.
    if (tma) return block.y * row_blocks + block.x == row_blocks * token_blocks - 1;
    if (s.kind == Nvfp4Kind::Gemv) return block.x >= row_blocks - kTail / 16;
    return block.x == row_blocks - 1 && block.y == token_blocks - 1;
  });
  b.expect_parity(
      [&] { ops::reference::linear(p); },
      [&] {
        if (a4) {
          const ops::Nvfp4A4Operands o{reinterpret_cast<std::uint64_t>(x_codes),
                                       reinterpret_cast<std::uint64_t>(x_scales),
                                       codes,
                                       scales,
                                       n,
                                       k,
                                       t,
                                       1.0f / (w.activation_divisor * w.weight_divisor),
                                       static_cast<std::uint8_t>(p.a4_scale_layout)};
          if (tma) {
            ops::detail::run_nvfp4_tma(ops::detail::plan_nvfp4_tma(band.tma_geometry, o, epilogue), o,
                                       reinterpret_cast<std::uint64_t>(out), w, b.stream());
          } else {
            ops::detail::launch_nvfp4_a4_instance(band.instance, o, w, out_tensor, b.stream(), epilogue);
          }
        } else {
          const ops::Nvfp4A16Operands o{
              reinterpret_cast<std::uint64_t>(x), codes, scales, n, k, t, 1.0f / w.weight_divisor};
          ops::detail::launch_nvfp4_a16_instance(
              band.instance, o, w, Tensor(reinterpret_cast<std::uint64_t>(x), DType::BF16, {k, t}),
              out_tensor, b.stream(), epilogue);
        }
      });
  sim::set_block_sample({});
}

void expect_edge(std::int32_t n, std::int32_t k, int t, bool a4, std::mt19937& rng) {
  expect_band(n, k, t, a4, a4 ? ops::detail::nvfp4_a4_band(n, k, t) : ops::detail::nvfp4_a16_band(n, k, t),
              ops::Nvfp4Epilogue::Identity, rng);
}

void expect_path(bool a4) {
  std::mt19937 rng(a4 ? 5 : 4);
  std::map<std::size_t, int> runs;
  for (const auto& shape : ops::detail::nvfp4_shape_routes()) {
    const auto bands = a4 ? shape.a4 : shape.a16;
    for (const int t : edges_of(bands)) {
      const Nvfp4RouteBand& band = a4 ? ops::detail::nvfp4_a4_band(shape.n, shape.k, t)
                                      : ops::detail::nvfp4_a16_band(shape.n, shape.k, t);
      const std::size_t key =
          is_tma(band) ? 1000 + 4 * band.tma_geometry + static_cast<int>(band.layout) : band.instance;
      if (runs[key]++ >= 1) continue;
      expect_edge(shape.n, shape.k, t, a4, rng);
    }
  }
}

// A DFlash2 call of T tokens, piece by piece through the emulated chunk
// launches, against the FP32-chain reference over the last 128 rows: the
// sampled blocks are those of the last row tile (the GEMV: of the last 128
// rows), both token halves of a two-block row group.
void expect_dflash2(std::int32_t n, std::int32_t k, int t, std::mt19937& rng) {
  SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + " DFlash2 T " + std::to_string(t));
  const auto& chunks = ops::detail::nvfp4_dflash2_shape(n, k).chunks;
  const std::int64_t r0 = n - kTail;
  const TailWeight planes(n, k, rng);
  const Weight& w = planes.weight;
  const Weight& tail = planes.tail;
  const std::uint64_t codes = w.qdata, scales = w.scales;

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(t) * k, "x");
  fill_bf16(x, static_cast<std::size_t>(t) * k, rng, -1.0f, 1.0f);
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  // Every piece writes at least the last 8 rows of its columns.
  std::vector<DeviceBuffers::Range> checked;
  for (std::int64_t token = 0; token < t; ++token)
    checked.push_back({static_cast<std::size_t>((token * n + n - 8) * 2),
                       static_cast<std::size_t>((token + 1) * n * 2), Element::Bf16});
  b.compare_only(out, checked);
  ops::reference::LinearProblem p;
  p.weight = &tail;
  p.tokens = t;
  p.x = x;
  p.out = out + r0;
  p.out_token_stride = n;
  p.arithmetic = LinearArithmetic::Fp32WeightChain;
  b.expect_parity(
      [&] { ops::reference::linear(p); },
      [&] {
        ops::detail::for_each_nvfp4_dflash2_piece(t, [&](std::int64_t offset, std::int32_t count) {
          const std::size_t instance = ops::detail::nvfp4_dflash2_chunk(chunks, count);
          const Nvfp4LaunchShape& s = ops::detail::kNvfp4Instances[instance].shape;
          const auto row_blocks = static_cast<unsigned>(n / s.row_tile);
          sim::set_block_sample([&](const std::string&, const dim3& block) {
            if (s.kind == Nvfp4Kind::Gemv) return block.x >= row_blocks - kTail / 16;
            return block.x / static_cast<unsigned>(s.token_blocks) == row_blocks - 1;
          });
          const Tensor xs(reinterpret_cast<std::uint64_t>(x + offset * k), DType::BF16, {k, count});
          const Tensor os(reinterpret_cast<std::uint64_t>(out + offset * n), DType::BF16, {n, count});
          const ops::Nvfp4A16Operands o{xs.data, codes, scales, n, k, count, 1.0f / w.weight_divisor};
          ops::detail::launch_nvfp4_a16_instance(instance, o, w, xs, os, b.stream());
        });
      });
  sim::set_block_sample({});
}

TEST(LinearNvfp4RouteParity, Dflash2PiecesAtTheirSizeEdges) {
  std::mt19937 rng(6);
  // Each chunk launch kind at K 4096 (every piece-size edge and calls of
  // several pieces), then K 25600 and the other K 5120 shapes at the
  // single-token, split-token and multi-piece edges.
  for (const int t : {1, 2, 3, 4, 5, 7, 8, 16, 17, 28, 29, 31, 32, 33, 70})
    expect_dflash2(5120, 4096, t, rng);
  for (const int t : {1, 2, 16, 29, 32}) expect_dflash2(5120, 25600, t, rng);
  for (const int t : {1, 30, 33}) expect_dflash2(6144, 5120, t, rng);
  for (const int t : {1, 31}) expect_dflash2(1280, 5120, t, rng);
  for (const int t : {1, 33}) expect_dflash2(256, 5120, t, rng);
}

// linear_add: every residual instance of both K and both paths once, at
// its band's first T (GEMV, SIMT, sliced-K, A16 and A4 MMA on row-major
// scales with the residual fused into the alpha multiply, the TMA linear
// on tiled scales with the residual added after it), and each A16 and A4
// MMA instance also at the first T of its band that is a whole number of
// token tiles (its complete variant).
TEST(LinearNvfp4RouteParity, LinearAddResidualOfEveryInstance) {
  std::mt19937 rng(8);
  for (const std::int32_t k : {6144, 17408}) {
    for (const bool a4 : {false, true}) {
      const auto bands = ops::detail::nvfp4_linear_add_bands(k, a4);
      std::set<int> seen;  // an instance of two bands runs once
      int first = 1;
      for (const Nvfp4RouteBand& band : bands) {
        const bool last = &band == &bands.back();
        std::vector<int> ts;
        if (seen.insert(is_tma(band) ? -1 : band.instance).second) ts.push_back(first);
        if (!ts.empty() && !is_tma(band)) {
          const Nvfp4LaunchShape& s = ops::detail::kNvfp4Instances[band.instance].shape;
          const int whole = (first + s.token_tile - 1) / s.token_tile * s.token_tile;
          if ((s.kind == Nvfp4Kind::A16Mma || s.kind == Nvfp4Kind::A4Mma) && whole != first &&
              (last || whole <= band.last_t))
            ts.push_back(whole);
        }
        for (const int t : ts) {
          SCOPED_TRACE("linear_add K " + std::to_string(k) + (a4 ? " A4" : " A16") + " T " +
                       std::to_string(t));
          expect_band(5120, k, t, a4, band, ops::Nvfp4Epilogue::ResidualAdd, rng);
        }
        first = band.last_t + 1;
      }
    }
  }
}

// Every block of one launch per shape and path: the band the route picks
// at the smallest T whose band runs two token blocks or more (the last
// ragged), at the shape's K and on its N cut to three row tiles (rounded up
// to whole 128-row scale tiles), against the reference over all rows and
// tokens. A block that reads or writes another block's rows or tokens, or a
// first or middle block that skips its work, shows here and not in the
// sampled runs above. Shapes whose cut is the same launch (the same
// instance, rows, K and T) run it once (`seen`).
void expect_whole_launch(std::int32_t shape_n, std::int32_t k, bool a4, std::mt19937& rng,
                         std::set<std::array<std::int64_t, 4>>& seen) {
  const auto bands = [&] {
    for (const auto& shape : ops::detail::nvfp4_shape_routes()) {
      if (shape.n == shape_n && shape.k == k) return a4 ? shape.a4 : shape.a16;
    }
    throw std::logic_error("no such NVFP4 shape");
  }();
  int t = 1;
  const Nvfp4RouteBand* band = nullptr;
  for (; band == nullptr; ++t) {
    ASSERT_LE(t, 2048) << shape_n << "x" << k << ": no band runs two token blocks";
    const Nvfp4RouteBand& b =
        a4 ? ops::detail::nvfp4_a4_band(shape_n, k, t) : ops::detail::nvfp4_a16_band(shape_n, k, t);
    if (token_tile_of(b, t) < t) band = &b;
  }
  --t;
  ASSERT_FALSE(is_tma(*band));
  const Nvfp4LaunchShape& s = ops::detail::kNvfp4Instances[band->instance].shape;
  const std::int32_t n = std::min<std::int32_t>(shape_n, (3 * s.row_tile + 127) / 128 * 128);
  if (!seen.insert({static_cast<std::int64_t>(band->instance), n, k, t}).second) return;
  SCOPED_TRACE(std::to_string(shape_n) + "x" + std::to_string(k) + " (" + std::to_string(n) + " rows)" +
               (a4 ? " A4" : " A16") + " T " + std::to_string(t) + " " +
               ops::detail::kNvfp4Instances[band->instance].name);
  Nvfp4Planes planes(n, k);
  planes.fill(0, n, rng);
  const Weight w = planes.rows(0, n);

  DeviceBuffers b;
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  ops::reference::LinearProblem p;
  p.weight = &w;
  p.tokens = t;
  p.out = out;
  p.out_token_stride = n;
  std::uint16_t* x = nullptr;
  std::uint8_t *x_codes = nullptr, *x_scales = nullptr;
  if (a4) {
    std::uniform_int_distribution<int> byte(0, 255), scale(0x28, 0x48);
    x_codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(t) * k / 2, "x codes");
    x_scales = b.allocate<std::uint8_t>(static_cast<std::size_t>(t) * k / 16, "x scales");
    for (std::int64_t i = 0; i < std::int64_t{t} * k / 2; ++i)
      x_codes[i] = static_cast<std::uint8_t>(byte(rng));
    for (std::int64_t i = 0; i < std::int64_t{t} * k / 16; ++i)
      x_scales[i] = static_cast<std::uint8_t>(scale(rng));
    p.arithmetic = LinearArithmetic::A4Activations;
    p.activation_codes = x_codes;
    p.activation_scales = x_scales;
  } else {
    x = b.allocate<std::uint16_t>(static_cast<std::size_t>(t) * k, "x");
    fill_bf16(x, static_cast<std::size_t>(t) * k, rng, -1.0f, 1.0f);
    p.x = x;
    p.arithmetic = LinearArithmetic::Bf16Weight;
  }
  const Tensor out_tensor(reinterpret_cast<std::uint64_t>(out), DType::BF16, {n, t});
  b.expect_parity(
      [&] { ops::reference::linear(p); },
      [&] {
        if (a4) {
          const ops::Nvfp4A4Operands o{reinterpret_cast<std::uint64_t>(x_codes),
                                       reinterpret_cast<std::uint64_t>(x_scales),
                                       w.qdata,
                                       w.scales,
                                       n,
                                       k,
                                       t,
                                       1.0f / (w.activation_divisor * w.weight_divisor),
                                       0};
          ops::detail::launch_nvfp4_a4_instance(band->instance, o, w, out_tensor, b.stream());
        } else {
          const ops::Nvfp4A16Operands o{
              reinterpret_cast<std::uint64_t>(x), w.qdata, w.scales, n, k, t, 1.0f / w.weight_divisor};
          ops::detail::launch_nvfp4_a16_instance(
              band->instance, o, w, Tensor(reinterpret_cast<std::uint64_t>(x), DType::BF16, {k, t}),
              out_tensor, b.stream());
        }
      });
}

TEST(LinearNvfp4RouteParity, WholeLaunchOfEveryShapeRow) {
  std::mt19937 rng(9);
  std::set<std::array<std::int64_t, 4>> seen;
  for (const auto& shape : ops::detail::nvfp4_shape_routes()) {
    for (const bool a4 : {false, true}) expect_whole_launch(shape.n, shape.k, a4, rng, seen);
  }
}

TEST(LinearNvfp4RouteParity, A16RoutesAtTheirBandEdges) { expect_path(false); }
TEST(LinearNvfp4RouteParity, A4RoutesAtTheirBandEdges) { expect_path(true); }

}  // namespace
}  // namespace drelix::emulation
