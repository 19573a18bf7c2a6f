#pragma once
// Parity of one linear_swiglu kernel launch with the host backend's SwiGLU
// reference (the gate and up sums of the reference in the kernel family's
// rounding, then bf16(silu(gate) x up)) on one sampled block: the last
// feature block and the last token block. Full-size weights are reserved
// address space; only that block's gate rows and up rows (N/2 further) are
// filled, and only its features and tokens are compared. Tolerance: one
// BF16 unit (summation order). Used by the Q8, Q4 and FP8 SwiGLU parity
// tests.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear_swiglu/host/swiglu_reference.h"

namespace drelix::emulation {

// `features` outputs and `tokens` tokens per block of the launch that
// `emulated` makes over x [k, t] and out [n / 2, t]. With `a8` (FP8 A8
// arithmetic) the reference quantises the compared tokens first and the
// launch's grid folds row and token tiles into grid.x, token tiles fastest.
inline void expect_swiglu_block(const Format& format, int n, int k, int t, int features, int tokens,
                                ops::reference::LinearArithmetic arithmetic, const BandLaunch& emulated,
                                std::mt19937& rng, bool a8 = false) {
  const int half = n / 2, blocks = half / features, token_blocks = (t + tokens - 1) / tokens;
  const int f0 = half - features, t0 = (token_blocks - 1) * tokens, count = t - t0;
  Reservation planes(static_cast<std::uint64_t>(n) * (format.row_bytes(k) + format.scale_bytes(k)) +
                     (1u << 20));
  const std::uint64_t data = planes.take(static_cast<std::uint64_t>(n) * format.row_bytes(k));
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * format.scale_bytes(k) + 256);
  const Weight weight = format.weight(data, scales, n, k);
  for (const int first : {f0, half + f0}) {
    format.fill(
        format.weight(data + static_cast<std::uint64_t>(first) * format.row_bytes(k),
                      scales + static_cast<std::uint64_t>(first) * format.scale_bytes(k), features, k),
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
    if (a8) return static_cast<int>(block.x) == blocks * token_blocks - 1;
    return static_cast<int>(block.x) == blocks - 1 && static_cast<int>(block.y) == token_blocks - 1;
  });
  std::vector<std::uint8_t> codes(a8 ? static_cast<std::size_t>(count) * k : 0);
  std::vector<float> token_scales(a8 ? static_cast<std::size_t>(count) : 0);
  const ops::detail::Fp8A8Workspace a8_planes{codes.data(), token_scales.data()};
  b.expect_parity(
      [&] {
        const Tensor xs = tensor(x + static_cast<std::size_t>(t0) * k, DType::BF16, {k, count});
        if (a8) ops::detail::fp8_a8_quantize(xs, weight, a8_planes, b.stream());
        ops::detail::enqueue_swiglu_reference(
            {}, weight, xs, tensor(out + static_cast<std::size_t>(t0) * half, DType::BF16, {half, count}),
            half, f0, features, arithmetic, b.stream(), a8 ? &a8_planes : nullptr);
      },
      [&] {
        emulated(tensor(x, DType::BF16, {k, t}), weight, tensor(out, DType::BF16, {half, t}), b.stream());
      });
  sim::set_block_sample({});
}

}  // namespace drelix::emulation
