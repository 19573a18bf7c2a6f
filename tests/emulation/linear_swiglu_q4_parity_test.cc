// Parity of the Q4 linear_swiglu kernels with the host backend's units (the
// gate and up sums of the reference in the kernel family's rounding, then
// bf16(silu(gate) x up)): the GEMV pair, every small-T instance at both ends
// of its token range, and both split-half-pair tiles in their complete and
// general variants. Full-size weights are reserved address space; the
// kernel runs only its last feature block and last token block, whose gate
// rows and up rows (17408 further) are filled, and only those features and
// tokens are compared. Tolerance: one BF16 unit (summation order).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/linear_swiglu/host/swiglu_reference.h"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;
using Launch = std::function<void(const Tensor&, const Weight&, const Tensor&, cudaStream_t)>;

struct Unit {
  const char* name;
  int features;  // per block
  int tokens;    // per block
  LinearArithmetic arithmetic;
  Launch emulated;
};

void expect_unit(const Unit& unit, int t, std::mt19937& rng) {
  constexpr int n = 34816, half = 17408, k = 5120;
  const int blocks = half / unit.features, token_blocks = (t + unit.tokens - 1) / unit.tokens;
  const int f0 = half - unit.features, t0 = (token_blocks - 1) * unit.tokens, count = t - t0;
  const Format format{QType::Q4_G64_FP16};
  Reservation planes(static_cast<std::uint64_t>(n) * (format.row_bytes(k) + format.scale_bytes(k)) +
                     (1u << 20));
  const std::uint64_t data = planes.take(static_cast<std::uint64_t>(n) * format.row_bytes(k));
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * format.scale_bytes(k) + 256);
  const Weight weight = format.weight(data, scales, n, k);
  for (const int first : {f0, half + f0}) {
    format.fill(
        format.weight(data + static_cast<std::uint64_t>(first) * format.row_bytes(k),
                      scales + static_cast<std::uint64_t>(first) * format.scale_bytes(k), unit.features, k),
        0, rng);
  }
  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k) * t, "x");
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(half) * t, "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  fill_bf16(x + static_cast<std::size_t>(t0) * k, static_cast<std::size_t>(count) * k, rng, -1.0f, 1.0f);
  std::vector<DeviceBuffers::Range> checked;
  for (int token = t0; token < t; ++token)
    checked.push_back({(static_cast<std::size_t>(token) * half + f0) * 2,
                       (static_cast<std::size_t>(token) + 1) * half * 2, Element::Bf16});
  b.compare_only(out, checked);
  sim::set_block_sample([&](const std::string&, const dim3& block) {
    return static_cast<int>(block.x) == blocks - 1 && static_cast<int>(block.y) == token_blocks - 1;
  });
  b.expect_parity(
      [&] {
        ops::detail::enqueue_swiglu_reference(
            {}, weight, tensor(x + static_cast<std::size_t>(t0) * k, DType::BF16, {k, count}),
            tensor(out + static_cast<std::size_t>(t0) * half, DType::BF16, {half, count}), half, f0,
            unit.features, unit.arithmetic, b.stream());
      },
      [&] {
        unit.emulated(tensor(x, DType::BF16, {k, t}), weight, tensor(out, DType::BF16, {half, t}),
                      b.stream());
      });
  sim::set_block_sample({});
}

Launch small_t(int instance) {
  return [instance](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
    ops::detail::emulated_launch_q4_linear_swiglu_small_t(instance, x, w, out, s);
  };
}

Launch half_pair(int tile) {
  return [tile](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
    ops::detail::emulated_launch_q4_linear_swiglu_half_pair(tile, x, w, out, s);
  };
}

TEST(LinearSwiGluQ4Parity, EveryUnitAtItsEdges) {
  const Launch gemv = [](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
    ops::detail::emulated_launch_q4_linear_swiglu_gemv_pair(x, w, out, s);
  };
  struct Case {
    Unit unit;
    int t;
  };
  const Case cases[] = {
      {{"gemv pair", 4, 1, LinearArithmetic::Fp32WeightChain, gemv}, 1},
      {{"small T 8", 8, 8, LinearArithmetic::IntegerGroupFold, small_t(0)}, 2},
      {{"small T 8", 8, 8, LinearArithmetic::IntegerGroupFold, small_t(0)}, 8},
      {{"small T 16", 8, 16, LinearArithmetic::IntegerGroupFold, small_t(1)}, 9},
      {{"small T 24", 8, 24, LinearArithmetic::IntegerGroupFold, small_t(2)}, 24},
      {{"small T 32", 8, 32, LinearArithmetic::IntegerGroupFold, small_t(3)}, 25},
      {{"small T 32", 8, 32, LinearArithmetic::IntegerGroupFold, small_t(3)}, 32},
      {{"half pair 128", 32, 128, LinearArithmetic::Bf16Weight, half_pair(128)}, 225},
      {{"half pair 128", 32, 128, LinearArithmetic::Bf16Weight, half_pair(128)}, 256},
      {{"half pair 40", 32, 40, LinearArithmetic::Bf16Weight, half_pair(40)}, 32},
      {{"half pair 40", 32, 40, LinearArithmetic::Bf16Weight, half_pair(40)}, 40},
  };
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit.name) + " T " + std::to_string(c.t));
    expect_unit(c.unit, c.t, rng);
  }
}

}  // namespace
}  // namespace drelix::emulation
