// One linear launch-template instance on one (N, K, T) problem against the
// host reference linear: random activations (and, for FP8 activation
// kernels, random E4M3 codes with FP32 token scales and one all-zero token),
// a plain or segmented output (the first segment as wide as the form says)
// and, with the residual-add epilogue, an in-place residual. Shared by the
// parity tests of the Q8 and FP8 template families; `expect_q8_problem`
// also builds the Q8 weight.
#pragma once

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {

inline std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// The activations of one problem: BF16 x (token t's K values at t x K) and,
// with the A8 arithmetic, E4M3 codes laid out the same with one FP32 scale
// per token (null otherwise).
struct LinearCaseInputs {
  const std::uint16_t* x = nullptr;
  const std::uint8_t* x_codes = nullptr;
  const float* x_scales = nullptr;
};

// Rows of the first segment of a segmented output: its token stride.
template <typename Output>
constexpr std::int64_t first_segment_rows = 0;
template <int R0, int... Rows>
constexpr std::int64_t first_segment_rows<ops::LinearBf16SegmentedOutput<R0, Rows...>> = R0;

// `launch(inputs, output, epilogue, stream)` enqueues the instance for
// `weight` on `tokens` tokens.
template <typename Output, typename Epilogue, typename Launch>
void expect_linear_problem(const Weight& weight, std::int64_t tokens, std::mt19937& rng,
                           ops::reference::LinearArithmetic arithmetic, Launch&& launch) {
  const std::int64_t n = weight.rows, k = weight.k;
  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k * tokens), "x");
  fill_bf16(x, static_cast<std::size_t>(k * tokens), rng, -1.0f, 1.0f);
  LinearCaseInputs inputs{x, nullptr, nullptr};
  if (arithmetic == ops::reference::LinearArithmetic::A8Activations) {
    auto* codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(k * tokens), "x codes");
    auto* scales = b.allocate<float>(static_cast<std::size_t>(tokens), "x scales");
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::int64_t i = 0; i < k * tokens; ++i) {
      const int c = byte(rng);
      codes[i] = static_cast<std::uint8_t>((c & 0x7f) == 0x7f ? c & 0xf7 : c);  // no NaN codes
    }
    std::uniform_real_distribution<float> token_scale(0.001f, 0.004f);
    for (std::int64_t t = 0; t < tokens; ++t) scales[t] = token_scale(rng);
    if (tokens > 1) {  // a zero token: codes 0, scale 0
      for (std::int64_t i = 0; i < k; ++i) codes[k + i] = 0;
      scales[1] = 0.0f;
    }
    inputs.x_codes = codes;
    inputs.x_scales = scales;
  }
  constexpr bool segmented = !std::is_same_v<Output, ops::LinearBf16Output>;
  const std::int64_t stride = segmented ? first_segment_rows<Output> : n;
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(stride * tokens), "out");
  constexpr bool residual = std::is_same_v<Epilogue, ops::LinearResidualAddEpilogue>;
  if (residual) fill_bf16(out, static_cast<std::size_t>(stride * tokens), rng, -4.0f, 4.0f);
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  Output output{};
  if constexpr (segmented) {
    output.data[0] = address(out);
    for (int i = 1; i < Output::kSegments; ++i)
      output.data[i] = address(b.allocate<std::uint16_t>(8, "segment"));
  } else {
    output = {address(out), static_cast<std::int32_t>(stride)};
  }
  Epilogue epilogue{};
  if constexpr (residual) epilogue = {{address(out), stride, 0}};
  ops::reference::LinearProblem rp;
  rp.weight = &weight;
  rp.x = x;
  rp.tokens = tokens;
  rp.out = out;
  rp.out_token_stride = stride;
  rp.residual = residual ? out : nullptr;
  rp.residual_token_stride = stride;
  rp.arithmetic = arithmetic;
  rp.activation_codes = inputs.x_codes;
  rp.activation_scales = inputs.x_scales;
  b.expect_parity([&] { ops::reference::linear(rp); }, [&] { launch(inputs, output, epilogue, b.stream()); });
}

// A random Q8 weight (with both extreme codes) and group scales, then the
// problem; `launch(operands, output, epilogue, stream)`.
template <typename Output, typename Epilogue, typename Launch>
void expect_q8_problem(std::int64_t n, std::int64_t k, std::int64_t tokens, std::mt19937& rng,
                       ops::reference::LinearArithmetic arithmetic, Launch&& launch) {
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<float> scale(0.005f, 0.05f);
  std::vector<int> codes(static_cast<std::size_t>(n * k));
  for (auto& c : codes) c = code(rng);
  codes[0] = -128;
  codes[1] = 127;
  std::vector<std::uint16_t> scale_bits(static_cast<std::size_t>(n * ((k + 31) / 32)));
  for (auto& b : scale_bits) b = float_to_fp16(scale(rng));
  const auto hw = linear_test::encode_weight(QType::Q8_G32_FP16, n, k, codes, scale_bits);
  const Weight& weight = hw->weight;
  expect_linear_problem<Output, Epilogue>(
      weight, tokens, rng, arithmetic,
      [&](const LinearCaseInputs& in, const Output& output, const Epilogue& epilogue, cudaStream_t stream) {
        const ops::Q8LinearOperands operands{
            address(in.x),         weight.qdata, weight.scales,
            weight.rows,           weight.k,     static_cast<std::int32_t>(tokens),
            weight.padded_shape[1]};
        launch(operands, output, epilogue, stream);
      });
}

}  // namespace drelix::emulation
