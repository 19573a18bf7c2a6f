// Parity of the FP8 projection kernels shared by the attention input
// (parent [14336, 5120] into q, k, gate, v) and the GDN input ([16384,
// 5120] into qkv, z) with the reference linear algebra: every A16 and A8
// kernel once, at a token count of its band (ragged token tiles where the
// band has them). Parents exist only at full size, so launches run the
// blocks of the rows around two plane boundaries (the tiled kernels: the
// rows after one boundary, of the last token tile only), and only those rows are compared, against the
// reference in the kernel's rounding. The A8 path quantises on the host
// first in both runs.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/band_parity.h"
#include "emulation/gdn_conv_case.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/gdn_input_proj/fp8/fp8_gdn_conv_fused.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/reference/reference_linear.h"

// The host reference of the fused convolution under its own name (the unit
// header declares the emulated kernels' run).
#undef run_fp8_gdn_conv_fused
namespace ops::detail {
void run_fp8_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                            const GdnConvOperands& conv, cudaStream_t stream);
}  // namespace ops::detail

namespace drelix::emulation {
namespace {

using K = ops::detail::Fp8ProjectionKernel;
using ops::reference::LinearArithmetic;

constexpr int kK = 5120, kMaxT = 145;

// Rows and tokens per block of a kernel, whether its grid folds row and
// token tiles into grid.x (token tiles fastest), and its rounding.
struct Tiles {
  int rows, tokens;
  bool folded;
  LinearArithmetic arithmetic;
};
Tiles tiles_of(K k) {
  switch (k) {
    case K::Gemv:
    case K::Simt2:
    case K::Simt3:
    case K::Simt4:
    case K::Simt5:
      return {16, 64, false, LinearArithmetic::Fp32WeightChain};
    case K::SlicedK8:
    case K::SlicedK16:
    case K::SlicedK24:
    case K::SlicedK32:
    case K::SlicedK40:
      return {16, 1 << 20, false, LinearArithmetic::ExactCast};
    case K::Mma32x64:
      return {32, 64, false, LinearArithmetic::ExactCast};
    case K::Mma32x80:
      return {32, 80, false, LinearArithmetic::ExactCast};
    case K::Mma64x96:
      return {64, 96, false, LinearArithmetic::ExactCast};
    case K::Mma64x128:
      return {64, 128, false, LinearArithmetic::ExactCast};
    case K::A8T32R64:
      return {64, 32, true, LinearArithmetic::A8Activations};
    case K::A8T64R64:
    case K::A8T64R64S2:
      return {64, 64, true, LinearArithmetic::A8Activations};
    case K::A8T32R128:
      return {128, 32, true, LinearArithmetic::A8Activations};
    case K::A8T48R128:
      return {128, 48, true, LinearArithmetic::A8Activations};
    case K::A8T64R128:
      return {128, 64, true, LinearArithmetic::A8Activations};
  }
  return {};
}

struct Problem {
  const char* name;
  std::vector<int> plane_rows;
  std::vector<int> boundaries;  // parent rows; the 16 rows either side are checked
  bool gdn;
};
const Problem kAttention{"attention", {6144, 1024, 6144, 1024}, {6144, 13312}, false};
const Problem kGdn{"gdn", {10240, 6144}, {10240}, true};

class Fp8ProjectionParity : public ::testing::Test {
 protected:
  void expect(const Problem& problem, const std::vector<std::pair<int, K>>& cases) {
    int n = 0;
    for (const int r : problem.plane_rows) n += r;
    const Format format{QType::FP8};
    Reservation planes(static_cast<std::uint64_t>(n) * (kK + 2) + (1u << 20));
    const std::uint64_t codes = planes.take(static_cast<std::uint64_t>(n) * kK);
    const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * 2);
    const Weight weight = format.weight(codes, scales, n, kK);
    std::mt19937 rng(29);
    for (const int b : problem.boundaries) {
      Weight rows = weight;
      rows.rows = b + 16;
      format.fill(rows, b - 16, rng);
    }
    DeviceBuffers buffers;
    auto* x = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kMaxT, "x");
    fill_bf16(x, static_cast<std::size_t>(kK) * kMaxT, rng, -1.0f, 1.0f);
    buffers.compare_only(x, {{0, 0, Element::Bytes}});
    for (const auto& [t, kernel] : cases) {
      SCOPED_TRACE(std::string(problem.name) + " T " + std::to_string(t));
      const Tiles tiles = tiles_of(kernel);
      // The tiled kernels are costly to emulate: the 16 rows after the first
      // boundary only (one block).
      const bool tiled = tiles.rows >= 32;
      const std::vector<int> boundaries =
          tiled ? std::vector<int>{problem.boundaries.front()} : problem.boundaries;
      const int below = tiled ? 0 : 16, band_rows = below + 16;
      const int token_tiles = (t + tiles.tokens - 1) / tiles.tokens, last = token_tiles - 1;
      const int first_token = tiles.tokens >= t ? 0 : last * tiles.tokens;
      sim::set_block_sample([&](const std::string&, const dim3& block) {
        const int row_tile =
            tiles.folded ? static_cast<int>(block.x) / token_tiles : static_cast<int>(block.x);
        const int token_tile =
            tiles.folded ? static_cast<int>(block.x) % token_tiles : static_cast<int>(block.y);
        if (first_token != 0 && token_tile != last) return false;
        for (const int b : boundaries)
          if (row_tile * tiles.rows < b + 16 && (row_tile + 1) * tiles.rows > b - below) return true;
        return false;
      });
      ops::detail::AttnInputPlanes out;
      std::vector<std::uint16_t*> data;
      int first = 0;
      for (std::size_t i = 0; i < problem.plane_rows.size(); ++i) {
        const int rows = problem.plane_rows[i];
        auto* plane =
            buffers.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * t, "plane " + std::to_string(i));
        buffers.tolerate(plane, Element::Bf16, 2e-3, 1.0 / 128);
        std::vector<DeviceBuffers::Range> ranges;
        for (const int b : boundaries) {
          const int lo = std::max(b - below, first) - first, hi = std::min(b + 16, first + rows) - first;
          for (int c = first_token; lo < hi && c < t; ++c) {
            const std::size_t at = static_cast<std::size_t>(c) * rows;
            ranges.push_back({(at + lo) * 2, (at + hi) * 2, Element::Bf16});
          }
        }
        buffers.compare_only(plane, ranges);
        out.planes[i] = tensor(plane, DType::BF16, {rows, t});
        data.push_back(plane);
        first += rows;
      }
      out.count = static_cast<int>(problem.plane_rows.size());
      const bool a8 = ops::detail::fp8_projection_kernel_is_a8(kernel);
      ops::detail::Fp8A8Workspace activations;
      if (a8) {
        activations.codes =
            buffers.allocate<std::uint8_t>(static_cast<std::size_t>(kK) * t, "activation codes");
        activations.scales = buffers.allocate<float>(static_cast<std::size_t>(t), "activation scales");
      }
      const Tensor xt = tensor(x, DType::BF16, {kK, t});
      buffers.expect_parity(
          [&] {
            if (a8) {
              ops::detail::fp8_a8_quantize(xt, weight, activations, buffers.stream());
              ASSERT_EQ(cudaStreamSynchronize(buffers.stream()), cudaSuccess);
            }
            for (const int b : boundaries) {
              const Weight band =
                  format.weight(codes + static_cast<std::uint64_t>(b - below) * kK,
                                scales + static_cast<std::uint64_t>(b - below) * 2, band_rows, kK);
              std::vector<std::uint16_t> values(static_cast<std::size_t>(band_rows) * t);
              ops::reference::LinearProblem p;
              p.weight = &band;
              p.x = x;
              p.tokens = t;
              p.out = values.data();
              p.out_token_stride = band_rows;
              p.arithmetic = tiles.arithmetic;
              p.activation_codes = activations.codes;
              p.activation_scales = activations.scales;
              ops::reference::linear(p);
              for (int r = b - below; r < b + 16; ++r) {
                int plane = 0, start = 0;
                while (r >= start + problem.plane_rows[static_cast<std::size_t>(plane)])
                  start += problem.plane_rows[static_cast<std::size_t>(plane++)];
                const int rows = problem.plane_rows[static_cast<std::size_t>(plane)];
                for (int c = 0; c < t; ++c)
                  data[static_cast<std::size_t>(plane)][static_cast<std::size_t>(c) * rows + (r - start)] =
                      values[static_cast<std::size_t>(c) * band_rows + (r - b + below)];
              }
            }
          },
          [&] {
            ops::detail::emulated_run_fp8_projection(kernel, xt, weight, out, a8 ? &activations : nullptr,
                                                     problem.gdn, buffers.stream());
          });
    }
    sim::set_block_sample({});
  }
};

TEST_F(Fp8ProjectionParity, AttentionInputA16Kernels) {
  expect(kAttention, {{1, K::Gemv},
                      {2, K::Simt2},
                      {3, K::Simt3},
                      {4, K::Simt4},
                      {5, K::Simt5},
                      {6, K::SlicedK8},
                      {16, K::SlicedK16},
                      {17, K::SlicedK24},
                      {25, K::SlicedK32},
                      {33, K::SlicedK40},
                      {34, K::Mma32x64},
                      {65, K::Mma32x80},
                      {81, K::Mma64x96},
                      {97, K::Mma64x128}});
}

TEST_F(Fp8ProjectionParity, AttentionInputA8Kernels) {
  expect(kAttention, {{5, K::A8T32R64},
                      {33, K::A8T64R64},
                      {65, K::A8T32R128},
                      {97, K::A8T64R64S2},
                      {129, K::A8T48R128},
                      {145, K::A8T64R128}});
}

TEST_F(Fp8ProjectionParity, GdnInputPlanes) {
  expect(kGdn, {{1, K::Gemv},
                {2, K::Simt2},
                {3, K::Simt3},
                {4, K::Simt4},
                {5, K::SlicedK8},
                {16, K::SlicedK16},
                {24, K::SlicedK24},
                {32, K::SlicedK32},
                {33, K::Mma32x64},
                {64, K::Mma32x64},
                {96, K::Mma64x96},
                {97, K::Mma64x128},
                {9, K::A8T64R128}});
}

// The fused convolution of one GDN row: the GEMV (W = 1) and the SIMT
// kernel of every W in both forms (each compiled for its form), valid
// counts below W, the history slot in place and elsewhere; and the domain
// refusals.
TEST(Fp8GdnConvParity, FusedConvolutionFormsOfOneRow) {
  constexpr int n = 16384;
  const Format format{QType::FP8};
  Reservation planes(static_cast<std::uint64_t>(n) * (kK + 2) + (1u << 20));
  const std::uint64_t codes = planes.take(static_cast<std::uint64_t>(n) * kK);
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * 2);
  const Weight weight = format.weight(codes, scales, n, kK);
  std::mt19937 rng(31);
  const RowBands rows{{0, 16}, {2032, 2064}, {4080, 4112}, {10224, 10256}, {16368, 16384}};
  for (const auto& band : rows) {
    Weight filled = weight;
    filled.rows = band[1];
    format.fill(filled, band[0], rng);
  }
  DeviceBuffers buffers;
  auto* x = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * 10, "x");
  fill_bf16(x, static_cast<std::size_t>(kK) * 10, rng, -1.0f, 1.0f);
  buffers.compare_only(x, {{0, 0, Element::Bytes}});
  sim::set_block_sample([&](const std::string&, const dim3& block) {
    for (const auto& band : rows)
      if (16 * static_cast<int>(block.x) < band[1] && 16 * static_cast<int>(block.x) + 16 > band[0])
        return true;
    return false;
  });
  // Every compiled kernel (each W of each form) runs once.
  std::vector<GdnConvCase> cases = {GdnConvCase{1, true, -1, 3}, GdnConvCase{3, true, 2, 8},
                                    GdnConvCase{5, false, 4, 0}, GdnConvCase{10, false, -1, 0}};
  for (int w = 2; w <= 10; ++w) {
    if (w != 3) cases.push_back({w, true, -1, 1});
    if (w != 5 && w != 10) cases.push_back({w, false, w - 1, 0});
  }
  for (const GdnConvCase& c : cases) {
    SCOPED_TRACE("W " + std::to_string(c.w) + (c.snapshot ? " snapshot" : " record"));
    Tensor zt;
    const ops::detail::GdnConvOperands conv = make_gdn_conv_case(
        buffers, c, {{0, 16}, {2032, 2064}, {4080, 4112}, {10224, 10240}}, {{0, 16}, {6128, 6144}}, rng, zt);
    const Tensor xt = tensor(x, DType::BF16, {kK, c.w, 1});
    buffers.expect_parity(
        [&] { ops::detail::run_fp8_gdn_conv_fused(xt, weight, zt, conv, buffers.stream()); },
        [&] { ops::detail::emulated_run_fp8_gdn_conv_fused(xt, weight, zt, conv, buffers.stream()); });
  }
  sim::set_block_sample({});
  expect_fused_conv_refusals(
      [&](const Tensor& xt, const Tensor& zt, const ops::detail::GdnConvOperands& conv) {
        ops::detail::emulated_run_fp8_gdn_conv_fused(xt, weight, zt, conv, buffers.stream());
      },
      x, kK, 11, "fp8");
}

}  // namespace
}  // namespace drelix::emulation
