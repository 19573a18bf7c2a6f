// Parity of the Q8 linear_swiglu kernels with the host backend (the gate
// and up sums of the reference in the kernel family's rounding, then
// bf16(silu(gate) x up)): every route row of both listed problems at its
// first and last token count (the first of an open last row) and every
// exact-T instance. Full-size weights are reserved address space; the
// kernel runs only its last row block and last token block, whose gate rows
// and up rows (N/2 further) are filled, and only those features and tokens
// are compared. Tolerance: one BF16 unit (summation order).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/linear_swiglu/host/swiglu_reference.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_plan.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8LinearSwiGluSchedule;

void expect_swiglu(int n, int k, int t, std::mt19937& rng) {
  const Q8LinearSwiGluSchedule s = ops::detail::q8_linear_swiglu_plan({n, n / 2, k, k, t});
  const int index = ops::detail::q8_linear_swiglu_instance(s, t);
  // Features per block and tokens per block of the launch.
  int features = 16, tokens = 1;
  ops::reference::LinearArithmetic arithmetic = ops::reference::LinearArithmetic::Fp32WeightChain;
  if (index >= 0) {
    const ops::detail::Q8Band band = ops::detail::q8_linear_swiglu_band(index);
    const bool mma = band.kind == ops::detail::Q8BandKind::Mma;
    features = mma ? band.mma.row_tile / 2 : 8;
    tokens = static_cast<int>(ops::detail::q8_band_slice_unit(band));
    arithmetic = ops::detail::q8_band_arithmetic(band.kind);
  }
  const int half = n / 2, blocks = half / features, token_blocks = (t + tokens - 1) / tokens;
  const int f0 = half - features, t0 = (token_blocks - 1) * tokens, count = t - t0;
  const Format format{QType::Q8_G32_FP16};
  Reservation planes(static_cast<std::uint64_t>(n) * (k + k / 16) + (1u << 20));
  const std::uint64_t data = planes.take(static_cast<std::uint64_t>(n) * k);
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * (k / 16) + 256);
  const Weight weight = format.weight(data, scales, n, k);
  format.fill(format.weight(data + static_cast<std::uint64_t>(f0) * k,
                            scales + static_cast<std::uint64_t>(f0) * (k / 16), features, k),
              0, rng);
  format.fill(weight, half + f0, rng);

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
            tensor(out + static_cast<std::size_t>(t0) * half, DType::BF16, {half, count}), half, f0, features,
            arithmetic, b.stream());
      },
      [&] {
        const Tensor xt = tensor(x, DType::BF16, {k, t});
        const Tensor ot = tensor(out, DType::BF16, {half, t});
        if (index < 0) {
          ops::detail::emulated_launch_q8_linear_swiglu_decode(xt, weight, ot, b.stream());
        } else {
          ops::detail::emulated_launch_q8_linear_swiglu_instance(index, xt, weight, ot, b.stream());
        }
      });
  sim::set_block_sample({});
}

TEST(LinearSwiGluQ8Parity, EveryRouteRowAndExactInstanceAtItsEdges) {
  std::set<std::tuple<int, int, int>> runs;
  for (const auto& [n, k] : {std::pair{12288, 2048}, {34816, 5120}}) {
    for (const auto& row : ops::detail::q8_linear_swiglu_routes(n, k)) {
      runs.insert({n, k, row.first_t});
      if (row.last_t < 2147483647) runs.insert({n, k, row.last_t});
    }
  }
  for (int t = 2; t <= 48; ++t) runs.insert({12288, 2048, t});
  std::mt19937 rng(13);
  for (const auto& [n, k, t] : runs) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + " T " + std::to_string(t));
    expect_swiglu(n, k, t, rng);
  }
}

}  // namespace
}  // namespace drelix::emulation
