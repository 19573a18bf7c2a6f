// Parity of the activation quantisers with their host references, bit for
// bit: FP8 A8 (per-token scale, E4M3 codes) including a token whose maximum
// is 1e-38 (its reciprocal scale overflows), a zero token and a token whose
// maximum is exactly 448; NVFP4 A4 in every scale layout.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/weight_view.h"
#include "emulation/parity.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"

namespace drelix::emulation {
namespace {

TEST(QuantiserParity, Fp8A8TinyZeroAndFullRangeTokens) {
  constexpr int kK = 5120;
  constexpr int kTokens = 4;
  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kTokens, "x");
  auto* codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(kK) * kTokens, "codes");
  auto* scales = b.allocate<float>(kTokens, "scales");
  std::mt19937 rng(3);
  fill_bf16(x, kK, rng, -3.0f, 3.0f);  // token 0: ordinary values
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < kK; ++i) {
    x[kK + i] = float_to_bf16(1e-38f * unit(rng));  // token 1: maximum about 1e-38
    x[2 * kK + i] = 0;                              // token 2: zeros (and -0)
    x[3 * kK + i] = float_to_bf16(448.0f * unit(rng));
  }
  x[kK + 17] = float_to_bf16(1e-38f);
  x[2 * kK + 5] = 0x8000;
  x[3 * kK + 99] = float_to_bf16(-448.0f);
  const Tensor xt = tensor(x, DType::BF16, {kK, kTokens});
  Weight weight;
  weight.k = kK;
  const ops::detail::Fp8A8Workspace ws{codes, scales};
  const auto plan = ops::detail::plan_fp8_a8_quantize(kK, kTokens);
  b.expect_parity([&] { ops::detail::fp8_a8_quantize(xt, weight, ws, b.stream()); },
                  [&] { ops::detail::run_fp8_a8_quantize(plan, xt, ws, b.stream()); });
  for (int t = 0; t < kTokens; ++t) EXPECT_TRUE(std::isfinite(scales[t])) << t;
  for (int i = 0; i < kK * kTokens; ++i) {
    ASSERT_NE(codes[i] & 0x7f, 0x7f) << "NaN code at " << i;
  }
  EXPECT_EQ(codes[2 * kK + 5] & 0x7f, 0);
}

TEST(QuantiserParity, Nvfp4A4EveryScaleLayout) {
  constexpr int kK = 6144;
  constexpr int kTokens = 3;
  std::mt19937 rng(9);
  for (const auto layout :
       {ops::Nvfp4ScaleLayout::RowMajor, ops::Nvfp4ScaleLayout::Tiles128, ops::Nvfp4ScaleLayout::Tiles256}) {
    SCOPED_TRACE(static_cast<int>(layout));
    DeviceBuffers b;
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kTokens, "x");
    const std::uint64_t tile = ops::detail::nvfp4_scale_tile_tokens(layout);
    const std::uint64_t padded = (kTokens + tile - 1) / tile * tile;
    const std::uint64_t scale_bytes = padded * (kK / 16);
    auto* codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(kK / 2) * kTokens, "codes");
    auto* scales = b.allocate<std::uint8_t>(scale_bytes, "scales");
    fill_bf16(x, static_cast<std::size_t>(kK) * kTokens, rng, -6.0f, 6.0f);
    for (int i = 0; i < 64; ++i) x[kK + i] = 0;  // whole zero blocks
    const Tensor xt = tensor(x, DType::BF16, {kK, kTokens});
    Weight weight;
    weight.k = kK;
    weight.activation_divisor = 2.5f;
    const ops::detail::Nvfp4A4Workspace ws{codes, scales, scale_bytes};
    const auto plan = ops::detail::plan_nvfp4_a4_quantize(kK, kTokens, layout, weight.activation_divisor);
    b.expect_parity([&] { ops::detail::nvfp4_a4_quantize(xt, weight, ws, layout, b.stream()); },
                    [&] { ops::detail::run_nvfp4_a4_quantize(plan, xt, ws, b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
