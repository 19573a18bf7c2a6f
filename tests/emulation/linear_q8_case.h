// One Q8 launch-template instance on one (N, K, T) problem against the host
// reference linear: random codes (with both extreme codes) and group scales,
// random activations, a plain or segmented output (the first segment 8192
// rows wide) and, with the residual-add epilogue, an in-place residual.
// Shared by the parity tests of every Q8 template family.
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

// `launch(operands, output, epilogue, stream)` enqueues the instance.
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

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k * tokens), "x");
  fill_bf16(x, static_cast<std::size_t>(k * tokens), rng, -1.0f, 1.0f);
  constexpr bool segmented = !std::is_same_v<Output, ops::LinearBf16Output>;
  const std::int64_t stride = segmented ? 8192 : n;
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(stride * tokens), "out");
  constexpr bool residual = std::is_same_v<Epilogue, ops::LinearResidualAddEpilogue>;
  if (residual) fill_bf16(out, static_cast<std::size_t>(stride * tokens), rng, -4.0f, 4.0f);
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  Output output{};
  if constexpr (segmented) {
    output.data[0] = address(out);
    output.data[1] = address(b.allocate<std::uint16_t>(8, "segment 1"));
  } else {
    output = {address(out), static_cast<std::int32_t>(stride)};
  }
  Epilogue epilogue{};
  if constexpr (residual) epilogue = {{address(out), stride, 0}};
  const ops::Q8LinearOperands operands{address(x),
                                       weight.qdata,
                                       weight.scales,
                                       weight.rows,
                                       weight.k,
                                       static_cast<std::int32_t>(tokens),
                                       weight.padded_shape[1]};
  ops::reference::LinearProblem rp;
  rp.weight = &weight;
  rp.x = x;
  rp.tokens = tokens;
  rp.out = out;
  rp.out_token_stride = stride;
  rp.residual = residual ? out : nullptr;
  rp.residual_token_stride = stride;
  rp.arithmetic = arithmetic;
  b.expect_parity([&] { ops::reference::linear(rp); },
                  [&] { launch(operands, output, epilogue, b.stream()); });
}

}  // namespace drelix::emulation
