// The reference linear algebra in each arithmetic against a float64
// computation over the same quantised operands, within the bound that the
// arithmetic's rounding points allow; and the finishing rules.
#include "ops/linear/reference/reference_linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ops/linear/weight_fixture.h"

namespace {

using drelix::QType;
using ops::reference::LinearArithmetic;
using A = LinearArithmetic;

struct ModeCase {
  QType qtype;
  std::int64_t n, k, tokens;
  A arithmetic;
  bool residual;
  ops::Nvfp4ScaleLayout layout = ops::Nvfp4ScaleLayout::RowMajor;
};

std::string name_of(const ::testing::TestParamInfo<ModeCase>& info) {
  const ModeCase& c = info.param;
  return "q" + std::to_string(static_cast<int>(c.qtype)) + "_a" +
         std::to_string(static_cast<int>(c.arithmetic)) + "_t" + std::to_string(c.tokens) +
         (c.residual ? "_res" : "") + "_l" + std::to_string(static_cast<int>(c.layout));
}

class ReferenceModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ReferenceModes, WithinTheRoundingBoundOfFloat64) {
  const ModeCase& c = GetParam();
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto hw = linear_test::random_weight(c.qtype, c.n, c.k, rng);
  const drelix::Weight& w = hw->weight;
  const auto nk = static_cast<std::size_t>(c.k);
  const auto nt = static_cast<std::size_t>(c.tokens);

  // Activations as exact values, and their encoded form.
  std::vector<double> xv(nt * nk);
  std::vector<std::uint16_t> x(nt * nk);
  std::vector<std::uint8_t> codes;
  std::vector<float> token_scales;
  std::vector<std::uint8_t> block_scales;
  const std::uint64_t blocks = static_cast<std::uint64_t>(c.k / 16);
  if (c.arithmetic == A::A8Activations) {
    codes.resize(nt * nk);
    for (std::size_t t = 0; t < nt; ++t) {
      token_scales.push_back(0.01f + std::abs(unit(rng)));
      for (std::size_t e = 0; e < nk; ++e) {
        codes[t * nk + e] = drelix::float_to_e4m3(unit(rng) * 448.0f);
        xv[t * nk + e] = drelix::e4m3_to_float(codes[t * nk + e]);
      }
    }
  } else if (c.arithmetic == A::A4Activations) {
    codes.resize(nt * nk / 2);
    const std::uint64_t tile = ops::detail::nvfp4_scale_tile_tokens(c.layout);
    block_scales.assign(((nt + tile - 1) / tile) * tile * blocks, 0);
    for (std::size_t t = 0; t < nt; ++t) {
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint8_t s = drelix::float_to_e4m3(0.25f + 8.0f * std::abs(unit(rng)));
        block_scales[ops::detail::nvfp4_activation_scale_offset(t, b, blocks, c.layout)] = s;
        for (std::size_t e = 16 * b; e < 16 * b + 16; ++e) {
          const auto nibble = static_cast<std::uint8_t>(rng() % 16);
          codes[(t * nk + e) / 2] |= static_cast<std::uint8_t>(nibble << (4 * (e % 2)));
          xv[t * nk + e] = static_cast<double>(drelix::e2m1_to_float(nibble)) * drelix::e4m3_to_float(s);
        }
      }
    }
  } else {
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = drelix::float_to_bf16(unit(rng) * 4.0f);
      xv[i] = drelix::bf16_to_float(x[i]);
    }
  }

  const auto nn = static_cast<std::size_t>(c.n);
  std::vector<std::uint16_t> out(nn * nt, 0xffff), residual(nn * nt);
  for (auto& r : residual) r = drelix::float_to_bf16(unit(rng));
  if (c.residual) out = residual;  // the residual is the output itself

  ops::reference::LinearProblem p;
  p.weight = &w;
  p.x = x.data();
  p.tokens = c.tokens;
  p.out = out.data();
  p.out_token_stride = c.n;
  p.residual = c.residual ? out.data() : nullptr;
  p.residual_token_stride = c.n;
  p.arithmetic = c.arithmetic;
  p.activation_codes = codes.data();
  p.activation_scales = c.arithmetic == A::A8Activations ? static_cast<const void*>(token_scales.data())
                                                         : static_cast<const void*>(block_scales.data());
  p.a4_scale_layout = c.layout;
  ops::reference::linear(p);

  const double u32 = std::ldexp(1.0, -24), u16 = std::ldexp(1.0, -8);
  const std::int64_t group = hw->group == 0 ? c.k : hw->group;
  const std::int64_t groups = (c.k + group - 1) / group;
  for (std::size_t t = 0; t < nt; ++t) {
    for (std::size_t r = 0; r < nn; ++r) {
      double sum = 0, magnitude = 0;
      for (std::size_t e = 0; e < nk; ++e) {
        double wv = linear_test::code_value(*hw, r * nk + e);
        if (hw->group != 0 && c.qtype != QType::FP8) {
          wv *= hw->scales[r * static_cast<std::size_t>(groups) + e / static_cast<std::size_t>(group)];
        }
        sum += wv * xv[t * nk + e];
        magnitude += std::abs(wv * xv[t * nk + e]);
      }
      double factor = 1.0;
      if (c.qtype == QType::FP8) factor = hw->scales[r];
      if (c.arithmetic == A::A8Activations) factor *= token_scales[t];
      if (c.qtype == QType::NVFP4) factor /= static_cast<double>(w.weight_divisor);
      if (c.arithmetic == A::A4Activations) factor /= static_cast<double>(w.activation_divisor);
      const double res = c.residual ? drelix::bf16_to_float(residual[t * nn + r]) : 0.0;
      const double want = sum * factor + res;
      const double scale_total = magnitude * std::abs(factor) + std::abs(res);
      double error = static_cast<double>(c.k + 8) * u32 * scale_total;
      if (c.arithmetic == A::Bf16Weight && c.qtype != QType::BF16)
        error += u16 * magnitude * std::abs(factor);
      const double bound = u16 * (std::abs(want) + error) + error;
      const double got = drelix::bf16_to_float(out[t * nn + r]);
      ASSERT_LE(std::abs(got - want), bound) << "row " << r << " token " << t << " want " << want;
    }
  }
}

std::vector<ModeCase> mode_cases() {
  std::vector<ModeCase> cases;
  for (QType q : {QType::Q4_G64_FP16, QType::Q5_G64_FP16, QType::Q6_G64_FP16, QType::Q8_G32_FP16}) {
    for (A a : {A::Fp32WeightChain, A::IntegerGroupFold, A::Bf16Weight}) {
      cases.push_back({q, 37, 200, 5, a, false});
    }
    cases.push_back({q, 37, 200, 1, A::IntegerGroupFold, true});
    cases.push_back({q, 19, 72, 19, A::Fp32WeightChain, true});
  }
  for (A a : {A::Fp32WeightChain, A::Bf16Weight}) cases.push_back({QType::BF16, 37, 50, 9, a, false});
  for (A a : {A::Fp32WeightChain, A::ExactCast, A::A8Activations}) {
    cases.push_back({QType::FP8, 37, 96, 1, a, false});
    cases.push_back({QType::FP8, 37, 96, 11, a, true});
  }
  for (A a : {A::Fp32WeightChain, A::Bf16Weight, A::A4Activations}) {
    cases.push_back({QType::NVFP4, 128, 128, 1, a, false});
    cases.push_back({QType::NVFP4, 128, 128, 10, a, true});
  }
  cases.push_back({QType::NVFP4, 128, 64, 5, A::A4Activations, false, ops::Nvfp4ScaleLayout::Tiles128});
  cases.push_back({QType::NVFP4, 128, 512, 3, A::A4Activations, true, ops::Nvfp4ScaleLayout::Tiles256});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Arithmetics, ReferenceModes, ::testing::ValuesIn(mode_cases()), name_of);

// Runs a BF16 weight [n, k] against one token.
std::vector<std::uint16_t> run_bf16(const std::vector<float>& weights, std::int64_t n, std::int64_t k,
                                    const std::vector<float>& x, const std::vector<std::uint16_t>& residual,
                                    LinearArithmetic a = A::Fp32WeightChain) {
  std::vector<int> bits;
  for (float v : weights) bits.push_back(drelix::float_to_bf16(v));
  auto hw = linear_test::encode_weight(QType::BF16, n, k, bits, {});
  std::vector<std::uint16_t> xb;
  for (float v : x) xb.push_back(drelix::float_to_bf16(v));
  std::vector<std::uint16_t> out = residual;
  ops::reference::LinearProblem p;
  p.weight = &hw->weight;
  p.x = xb.data();
  p.tokens = 1;
  p.out = out.data();
  p.out_token_stride = n;
  p.residual = out.data();
  p.residual_token_stride = n;
  p.arithmetic = a;
  ops::reference::linear(p);
  return out;
}

TEST(ReferenceFinish, ResidualIsAddedBeforeTheOneRounding) {
  // Sum 2^-8 + 2^-18 on residual 1.0: rounding the sum first would give
  // 2^-8 and a tie that goes to 1.0; the one rounding gives 1.0078125.
  const auto out = run_bf16({std::ldexp(1.0f, -8), std::ldexp(1.0f, -18)}, 1, 2, {1.0f, 1.0f},
                            {drelix::float_to_bf16(1.0f)});
  EXPECT_EQ(out[0], drelix::float_to_bf16(1.0078125f));
}

TEST(ReferenceFinish, InPlaceResidualAddsTheProductOncePerCall) {
  std::vector<std::uint16_t> state{drelix::float_to_bf16(0.5f)};
  state = run_bf16({2.0f}, 1, 1, {0.25f}, state);
  EXPECT_EQ(drelix::bf16_to_float(state[0]), 1.0f);
  state = run_bf16({2.0f}, 1, 1, {0.25f}, state);
  EXPECT_EQ(drelix::bf16_to_float(state[0]), 1.5f);
}

TEST(ReferenceFinish, Fp32SumTieRoundsToEven) {
  // 1 + 2^-8 lies halfway between two BF16 values.
  std::vector<std::uint16_t> zero{0};
  const auto out = run_bf16({1.0f, std::ldexp(1.0f, -8)}, 1, 2, {1.0f, 1.0f}, zero);
  EXPECT_EQ(out[0], drelix::float_to_bf16(1.0f));
}

TEST(ReferenceArithmetic, Q8RoundingPointsDifferByFamily) {
  // Codes 127 and 1 with FP16 scale 1 + 2^-10: the FP32 weight 127.1240234375
  // is not a BF16 value; the MMA family rounds it to 127.0 before the product,
  // so 127 + 0.2 stays below the rounding edge 127.25 of the BF16 output.
  std::vector<int> codes(32, 0);
  codes[0] = 127;
  codes[1] = 1;
  auto hw = linear_test::encode_weight(QType::Q8_G32_FP16, 1, 32, codes,
                                       {drelix::float_to_fp16(1.0f + std::ldexp(1.0f, -10))});
  std::vector<std::uint16_t> x(32, 0);
  x[0] = drelix::float_to_bf16(1.0f);
  x[1] = drelix::float_to_bf16(0.2f);
  auto run = [&](LinearArithmetic a) {
    std::uint16_t out = 0;
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = 1;
    p.out = &out;
    p.out_token_stride = 1;
    p.arithmetic = a;
    ops::reference::linear(p);
    return drelix::bf16_to_float(out);
  };
  EXPECT_EQ(run(A::Bf16Weight), 127.0f);
  EXPECT_EQ(run(A::Fp32WeightChain), 127.5f);
  EXPECT_EQ(run(A::IntegerGroupFold), 127.5f);
}

TEST(ReferenceArithmetic, RefusesArithmeticsWithoutKernels) {
  auto hw = linear_test::encode_weight(QType::FP8, 1, 16, std::vector<int>(16, 0), {0});
  std::vector<std::uint16_t> x(16), out(1);
  ops::reference::LinearProblem p;
  p.weight = &hw->weight;
  p.x = x.data();
  p.tokens = 1;
  p.out = out.data();
  p.out_token_stride = 1;
  for (A a : {A::IntegerGroupFold, A::Bf16Weight, A::A4Activations}) {
    p.arithmetic = a;
    EXPECT_THROW(ops::reference::linear(p), std::invalid_argument);
  }
  p.arithmetic = A::A8Activations;  // no activation planes given
  EXPECT_THROW(ops::reference::linear(p), std::invalid_argument);
  EXPECT_FALSE(ops::reference::admits_arithmetic(QType::FP32, A::Fp32WeightChain));
}

}  // namespace

namespace {

TEST(ReferenceFinish, Fp8GemvFusesTheResidualTensorCoresAddAfterTheScale) {
  // Search seeded random one-element problems for one where the fused and the
  // separate finish round differently, then check each arithmetic's choice.
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    // Two terms of different magnitude, so that sum x scale is not exact.
    const std::uint8_t c0 = drelix::float_to_e4m3(unit(rng) * 400.0f);
    const std::uint8_t c1 = drelix::float_to_e4m3(unit(rng) * 0.05f);
    const std::uint16_t scale = drelix::float_to_bf16(unit(rng) * 0.01f);
    const std::uint16_t x0 = drelix::float_to_bf16(unit(rng)), x1 = drelix::float_to_bf16(unit(rng));
    const std::uint16_t rb = drelix::float_to_bf16(unit(rng));
    const float sum = std::fma(drelix::e4m3_to_float(c1), drelix::bf16_to_float(x1),
                               drelix::e4m3_to_float(c0) * drelix::bf16_to_float(x0));
    const float s = drelix::bf16_to_float(scale), r = drelix::bf16_to_float(rb);
    const std::uint16_t fused = drelix::float_to_bf16(std::fma(sum, s, r));
    const std::uint16_t separate = drelix::float_to_bf16(sum * s + r);
    if (fused == separate) continue;
    std::vector<int> codes(16, 0);
    codes[0] = c0;
    codes[1] = c1;
    auto hw = linear_test::encode_weight(QType::FP8, 1, 16, codes, {scale});
    std::vector<std::uint16_t> x(16, 0);
    x[0] = x0;
    x[1] = x1;
    auto run = [&](LinearArithmetic a) {
      std::uint16_t out = rb;
      ops::reference::LinearProblem p;
      p.weight = &hw->weight;
      p.x = x.data();
      p.tokens = 1;
      p.out = &out;
      p.out_token_stride = 1;
      p.residual = &out;
      p.residual_token_stride = 1;
      p.arithmetic = a;
      ops::reference::linear(p);
      return out;
    };
    EXPECT_EQ(run(A::Fp32WeightChain), fused);
    EXPECT_EQ(run(A::ExactCast), separate);
    return;
  }
  FAIL() << "no distinguishing case found";
}

}  // namespace
