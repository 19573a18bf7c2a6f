// Parity of the NVFP4 linear_swiglu units with the host reference SwiGLU in
// each unit's rounding, at the first and last token count of every
// instance's band (the A4 MMA at the route's ends and one count of each
// other schedule; the TMA GEMM at 256 and at 300, a ragged second tile). Every instance runs at the
// full weight 34816 x 5120 with its blocks sampled: those that write the
// last 128 outputs (GEMV, SIMT), or the last row block of the last token
// block. Only the last 128 gate rows and the last 128 up rows are filled;
// the reference computes the SwiGLU of those rows and the outputs the
// sampled blocks write are compared. A4 activations are random codes with
// scales in the unit's layout (the quantiser has its own tests).
//
// Tolerance: one BF16 unit (the summation order differs from the
// reference's).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/nvfp4_planes.h"
#include "emulation/parity.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"

namespace drelix::emulation {
namespace {

using ops::detail::Nvfp4Kind;
using ops::detail::Nvfp4SwiGluUnit;
using ops::reference::LinearArithmetic;

constexpr std::int32_t kN = 34816, kK = 5120, kHalf = kN / 2;
constexpr std::int64_t kTail = 128;  // filled gate rows and up rows: one row of scale tiles each

// The full weight in reserved address space and a compact 256-row weight
// of its last gate rows over its last up rows (the reference's operand).
struct SwiGluWeight {
  Nvfp4Planes planes{kN, kK};
  Nvfp4Planes compact{2 * kTail, kK};
  Weight weight, tail;
  explicit SwiGluWeight(std::mt19937& rng) {
    compact.fill(0, 2 * kTail, rng);
    for (int half = 0; half < 2; ++half) {
      const std::int64_t first = (half + 1) * kHalf - kTail;
      std::memcpy(planes.codes_at(first), compact.codes_at(half * kTail), Nvfp4Planes::code_bytes(kTail, kK));
      std::memcpy(planes.scales_at(first), compact.scales_at(half * kTail),
                  Nvfp4Planes::scale_bytes(kTail, kK));
    }
    weight = planes.rows(0, kN);
    tail = compact.rows(0, 2 * kTail);
  }
};

struct Launch {
  std::int64_t token_tile;  // tokens per block (all of T for GEMV and SIMT)
  std::int64_t outputs;     // outputs the sampled blocks write (the last ones)
  bool a4;
  bool tma;
};

Launch launch_of(const Nvfp4SwiGluUnit* unit, int t) {
  if (unit == nullptr) return {256, 64, true, true};
  const auto& s = ops::detail::nvfp4_swiglu_shape(*unit);
  switch (s.kind) {
    case Nvfp4Kind::Gemv:
    case Nvfp4Kind::Simt:
      return {t, kTail, false, false};
    case Nvfp4Kind::SlicedK:
      return {s.token_tile, 8, false, false};
    default:
      return {s.token_tile, 64, true, false};
  }
}

// One instance (the TMA GEMM when `unit` is null) at T tokens.
void expect_unit(const Nvfp4SwiGluUnit* unit, int t, std::mt19937& rng) {
  const Launch l = launch_of(unit, t);
  const Nvfp4Kind kind = unit ? ops::detail::nvfp4_swiglu_shape(*unit).kind : Nvfp4Kind::A4Mma;
  SCOPED_TRACE((unit ? "unit " + std::to_string(static_cast<int>(*unit)) : std::string("tma")) + " T " +
               std::to_string(t));
  const std::int64_t token_blocks = (t + l.token_tile - 1) / l.token_tile;
  const std::int64_t t0 = (token_blocks - 1) * l.token_tile, count = t - t0;
  const SwiGluWeight w(rng);

  DeviceBuffers b;
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(kHalf) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  std::vector<DeviceBuffers::Range> checked;
  for (std::int64_t token = t0; token < t; ++token)
    checked.push_back({static_cast<std::size_t>((token * kHalf + kHalf - l.outputs) * 2),
                       static_cast<std::size_t>((token + 1) * kHalf * 2), Element::Bf16});
  b.compare_only(out, checked);

  ops::reference::LinearProblem p;
  p.weight = &w.tail;
  p.tokens = count;
  p.out = out + t0 * kHalf + kHalf - kTail;
  p.out_token_stride = kHalf;
  std::uint16_t* x = nullptr;
  std::uint8_t *x_codes = nullptr, *x_scales = nullptr;
  if (l.a4) {
    std::uniform_int_distribution<int> byte(0, 255), scale(0x28, 0x48);
    x_codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(t) * kK / 2, "x codes");
    // The tiled plane holds whole tiles (the padding tokens' codes are
    // zero-filled by the copies).
    const std::int64_t scale_tokens = l.tma ? token_blocks * l.token_tile : t;
    x_scales = b.allocate<std::uint8_t>(static_cast<std::size_t>(scale_tokens) * kK / 16, "x scales");
    for (std::int64_t i = t0 * kK / 2; i < std::int64_t{t} * kK / 2; ++i)
      x_codes[i] = static_cast<std::uint8_t>(byte(rng));
    for (std::int64_t i = t0 * kK / 16; i < scale_tokens * kK / 16; ++i)
      x_scales[i] = static_cast<std::uint8_t>(scale(rng));
    p.arithmetic = LinearArithmetic::A4Activations;
    p.a4_scale_layout = l.tma ? ops::Nvfp4ScaleLayout::Tiles256 : ops::Nvfp4ScaleLayout::RowMajor;
    p.activation_codes = x_codes + t0 * kK / 2;
    p.activation_scales = x_scales + t0 * kK / 16;
  } else {
    x = b.allocate<std::uint16_t>(static_cast<std::size_t>(t) * kK, "x");
    fill_bf16(x + t0 * kK, static_cast<std::size_t>(count * kK), rng, -1.0f, 1.0f);
    p.x = x + t0 * kK;
    p.arithmetic =
        kind == Nvfp4Kind::SlicedK ? LinearArithmetic::Bf16Weight : LinearArithmetic::Fp32WeightChain;
  }

  // GEMV and SIMT blocks write 8 outputs each, interleaved inside one
  // 128-output block; the others one row block (the TMA GEMM walks the
  // token tiles of a row block in consecutive linear block indices).
  const unsigned row_blocks = l.tma || kind == Nvfp4Kind::A4Mma ? kN / 128 : kN / 16;
  sim::set_block_sample([&](const std::string&, const dim3& block) {
    if (l.tma) return block.y * row_blocks + block.x == row_blocks * token_blocks - 1;
    if (kind == Nvfp4Kind::Gemv || kind == Nvfp4Kind::Simt) return block.x >= row_blocks - kTail / 8;
    return block.x == row_blocks - 1 && block.y == token_blocks - 1;
  });
  const Weight& weight = w.weight;
  b.expect_parity([&] { ops::reference::linear_swiglu(p); },
                  [&] {
                    const Tensor os(reinterpret_cast<std::uint64_t>(out), DType::BF16, {kHalf, t});
                    if (!l.a4) {
                      const ops::Nvfp4A16Operands o{
                          reinterpret_cast<std::uint64_t>(x), weight.qdata, weight.scales, kN, kK, t,
                          1.0f / weight.weight_divisor};
                      const Tensor xs(reinterpret_cast<std::uint64_t>(x), DType::BF16, {kK, t});
                      ops::detail::run_nvfp4_swiglu_a16(*unit, o, weight, xs, os, b.stream());
                      return;
                    }
                    const ops::Nvfp4A4Operands o{reinterpret_cast<std::uint64_t>(x_codes),
                                                 reinterpret_cast<std::uint64_t>(x_scales),
                                                 weight.qdata,
                                                 weight.scales,
                                                 kN,
                                                 kK,
                                                 t,
                                                 1.0f / (weight.activation_divisor * weight.weight_divisor),
                                                 static_cast<std::uint8_t>(p.a4_scale_layout)};
                    if (l.tma) {
                      ops::detail::run_nvfp4_tma(
                          ops::detail::plan_nvfp4_tma(2, o, ops::Nvfp4Epilogue::SwiGlu), o, os.data, weight,
                          b.stream());
                    } else {
                      ops::detail::run_nvfp4_swiglu_a4(*unit, o, weight, os, b.stream());
                    }
                  });
  sim::set_block_sample({});
}

// Decode and small T: the GEMV, the exact-2 SIMT and both sliced-K tiles at
// their band edges (a whole tile and a ragged one).
TEST(LinearSwiGluNvfp4Parity, A16UnitsAtTheirEdges) {
  std::mt19937 rng(11);
  using U = Nvfp4SwiGluUnit;
  const struct {
    U unit;
    int t;
  } cases[] = {{U::Gemv, 1},     {U::Simt2, 2},     {U::SlicedK8, 3},
               {U::SlicedK8, 8}, {U::SlicedK16, 9}, {U::SlicedK16, 16}};
  for (const auto& c : cases) {
    ASSERT_EQ(ops::detail::nvfp4_swiglu_unit(c.t == 1 ? 0 : 1, c.t), c.unit);
    expect_unit(&c.unit, c.t, rng);
  }
}

// The A4 MMA route at both ends (5: a partial 32-token tile; 255: a whole
// and a partial 128-token tile) and the other two schedules, partial and
// whole (the host plan tests pin every band edge).
TEST(LinearSwiGluNvfp4Parity, A4MmaUnitsAtTheirEdges) {
  std::mt19937 rng(12);
  for (const int t : {5, 33, 96, 255}) {
    const Nvfp4SwiGluUnit unit = ops::detail::nvfp4_swiglu_unit(3, t);
    expect_unit(&unit, t, rng);
  }
}

// The TMA GEMM's SwiGLU epilogue: one whole token tile, then a ragged
// second one.
TEST(LinearSwiGluNvfp4Parity, TmaSwiGluEpilogue) {
  std::mt19937 rng(13);
  for (const int t : {256, 300}) expect_unit(nullptr, t, rng);
}

}  // namespace
}  // namespace drelix::emulation
