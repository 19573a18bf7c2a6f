// The reference linear algebra in each arithmetic against a float64
// computation over the same quantised operands, within the bound that the
// arithmetic's rounding points allow; and the finishing rules.
#include "ops/linear/reference/reference_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ops/linear/weight_fixture.h"

namespace {

using drelix::QType;
using ops::reference::LinearArithmetic;
using A = LinearArithmetic;

// One case of the parameterised test below. The arithmetic has to be one that the format admits,
// or the reference throws instead of computing.
struct ModeCase {
  QType qtype;
  std::int64_t n, k, tokens;
  A arithmetic;
  bool residual;
  ops::Nvfp4ScaleLayout layout = ops::Nvfp4ScaleLayout::RowMajor;

  // GoogleTest finds this by argument-dependent lookup and prints it when a case fails; without it
  // the struct would appear as raw bytes.
  friend void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << linear_test::format_name(c.qtype) << " n=" << c.n << " k=" << c.k << " tokens=" << c.tokens
        << " arithmetic " << static_cast<int>(c.arithmetic) << (c.residual ? " with residual" : "")
        << " scale layout " << static_cast<int>(c.layout);
  }
};

// GoogleTest needs test names that are unique and made of letters, digits and underscores. N and K
// are left out, so two cases that differ in those alone would collide. The trace in the row-block
// test reuses the name too.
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
        // 448 is the largest finite E4M3 value, so the codes cover the range without passing it.
        codes[t * nk + e] = drelix::float_to_e4m3(unit(rng) * 448.0f);
        // Holds the code value without the token scale, which enters later through factor.
        xv[t * nk + e] = drelix::e4m3_to_float(codes[t * nk + e]);
      }
    }
  } else if (c.arithmetic == A::A4Activations) {
    codes.resize(nt * nk / 2);
    const std::uint64_t tile = ops::detail::nvfp4_scale_tile_tokens(c.layout);
    // Rounds the tokens up to whole layout tiles, because a tiled layout addresses a full tile
    // even when it is partly used: 5 tokens with 4 blocks in a 128-token tile need 128 x 4 = 512
    // bytes, not 20.
    block_scales.assign(((nt + tile - 1) / tile) * tile * blocks, 0);
    for (std::size_t t = 0; t < nt; ++t) {
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint8_t s = drelix::float_to_e4m3(0.25f + 8.0f * std::abs(unit(rng)));
        block_scales[ops::detail::nvfp4_activation_scale_offset(t, b, blocks, c.layout)] = s;
        for (std::size_t e = 16 * b; e < 16 * b + 16; ++e) {
          const auto nibble = static_cast<std::uint8_t>(rng() % 16);
          // Two codes share a byte, the even element in the low nibble. The OR works because codes
          // starts at zero.
          codes[(t * nk + e) / 2] |= static_cast<std::uint8_t>(nibble << (4 * (e % 2)));
          xv[t * nk + e] = static_cast<double>(drelix::e2m1_to_float(nibble)) * drelix::e4m3_to_float(s);
        }
      }
    }
  } else {
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = drelix::float_to_bf16(unit(rng) * 4.0f);
      // Decodes the rounded value back, so the float64 sum uses the operand that the reference
      // sees and the input encoding adds no error.
      xv[i] = drelix::bf16_to_float(x[i]);
    }
  }

  const auto nn = static_cast<std::size_t>(c.n);
  // 0xffff is a BF16 NaN. An element that the reference fails to write would stay NaN and fail the
  // bound, as comparisons with NaN are false.
  std::vector<std::uint16_t> out(nn * nt, 0xffff), residual(nn * nt);
  for (auto& r : residual) r = drelix::float_to_bf16(unit(rng));
  // residual keeps a copy, since out is overwritten and the expected value still needs the
  // original.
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
  // The plane differs in type by arithmetic: one float per token for A8, one E4M3 byte per block
  // for A4. The other arithmetics get the pointer of an empty vector.
  p.activation_scales = c.arithmetic == A::A8Activations ? static_cast<const void*>(token_scales.data())
                                                         : static_cast<const void*>(block_scales.data());
  p.a4_scale_layout = c.layout;
  ops::reference::linear(p);

  // Unit roundoffs, half a spacing relative to the value: one for the 24-bit significand of FP32,
  // one for the 8-bit significand of BF16.
  const double u32 = std::ldexp(1.0, -24), u16 = std::ldexp(1.0, -8);
  // A group of 0 means no group scale; treating it as one group of K avoids dividing by zero. K
  // 200 with groups of 64 gives 4 groups, the last holding 8 columns.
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
        // Rounding errors grow with the sum of absolute terms and not with the result, which can
        // be small after cancellation.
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
      // Allows one FP32 rounding per term and a margin of 8 more, relative to the total magnitude.
      // For K 200 this is 208 x 2^-24, about 1.2e-5 of scale_total.
      double error = static_cast<double>(c.k + 8) * u32 * scale_total;
      // Rounding the weight to BF16 first puts a relative error of up to 2^-8 on each product.
      // Weights stored in BF16 are exact there and get no such allowance.
      if (c.arithmetic == A::Bf16Weight && c.qtype != QType::BF16)
        error += u16 * magnitude * std::abs(factor);
      // The last rounding to BF16 acts on the computed value, which can be larger than want by
      // error, hence the sum inside the bracket.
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
      // N 37 and K 200 avoid round sizes: 200 is 3 x 64 + 8 and 6 x 32 + 8, so the last scale
      // group is partial for both group sizes.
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
  // The tiled layouts run with far fewer tokens than a tile, 5 and 3, which tests the addressing
  // inside a partly filled tile.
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
  // out starts as the residual and is also passed as such, so the call works in place. The
  // residual therefore needs n elements.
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
  // 1.0078125 is 1 + 2^-7, the next BF16 value after 1.0. The total 1 + 2^-8 + 2^-18 fits FP32
  // exactly and lies just past the midpoint, so it rounds up.
  EXPECT_EQ(out[0], drelix::float_to_bf16(1.0078125f));
}

TEST(ReferenceFinish, InPlaceResidualAddsTheProductOncePerCall) {
  std::vector<std::uint16_t> state{drelix::float_to_bf16(0.5f)};
  // The product is 2 x 0.25 = 0.5. Feeding the result back gives 0.5 + 0.5 = 1.0 and then 1.5;
  // adding the product twice in one call would give 1.5 at once.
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
  // The rounded weights give 127 + 0.2002 = 127.2002, below 127.25. The other two reach about
  // 127.3244, by scaling each code or by scaling the sum 127.2002 once, and round up to the next
  // value, 127.5.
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
  // FP8 weights admit none of these three, and the refusal has to be an exception rather than a
  // result in another arithmetic.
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
    // Adds the terms in column order with a fused step, to match the reference bit for bit. The
    // first product is exact in FP32: significands of 4 and 8 bits need at most 12.
    const float sum = std::fma(drelix::e4m3_to_float(c1), drelix::bf16_to_float(x1),
                               drelix::e4m3_to_float(c0) * drelix::bf16_to_float(x0));
    const float s = drelix::bf16_to_float(scale), r = drelix::bf16_to_float(rb);
    const std::uint16_t fused = drelix::float_to_bf16(std::fma(sum, s, r));
    // The product has to be rounded before the add. If the compiler contracted this into a fused
    // operation, the two candidates would be equal and the search would end in FAIL.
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
    // Fp32WeightChain is the GEMV arithmetic and finishes with one fused step; ExactCast rounds
    // sum x scale before it adds the residual.
    EXPECT_EQ(run(A::Fp32WeightChain), fused);
    EXPECT_EQ(run(A::ExactCast), separate);
    return;
  }
  // Reached when no candidate tells the two finishes apart, so the test cannot pass without having
  // compared anything.
  FAIL() << "no distinguishing case found";
}

}  // namespace

namespace {

TEST(ReferenceFinish, Nvfp4A4FusesTheResidualForRowMajorScalesAddsAfterAlphaForTiles) {
  // Row 0 holds one product, 6 x 1.5 = 9 (unit block scales on both sides).
  // Search weight divisors and residuals near -9 alpha (cancellation makes the
  // rounding of the separate multiply visible) for a case where fused and
  // separate finishing round differently.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::int64_t n = 128, k = 64;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const float divisor = 1.0f + unit(rng);
    // The factor 1.0 is the activation divisor, matching the last argument of encode_weight below.
    // With divisor between 1 and 2, alpha lies between 0.5 and 1.
    const float alpha = 1.0f / (1.0f * divisor);
    const std::uint16_t rb = drelix::float_to_bf16(-9.0f * alpha * (1.0f + 0.01f * unit(rng)));
    const float r = drelix::bf16_to_float(rb);
    const std::uint16_t fused = drelix::float_to_bf16(std::fma(9.0f, alpha, r));
    const std::uint16_t separate = drelix::float_to_bf16(alpha * 9.0f + r);
    if (fused == separate) continue;
    std::vector<int> codes(static_cast<std::size_t>(n * k), 0);
    codes[0] = 0x7;  // E2M1 6
    // 0x38 is 1.0 in E4M3, so the block scales drop out and the sum is exactly 9.
    auto hw = linear_test::encode_weight(QType::NVFP4, n, k, codes,
                                         std::vector<std::uint16_t>(static_cast<std::size_t>(n * k / 16), 0x38),
                                         divisor, 1.0f);
    std::vector<std::uint8_t> x_codes(static_cast<std::size_t>(k / 2), 0);
    x_codes[0] = 0x3;  // E2M1 1.5
    // With K 64 a token has 4 block scales, so a 128-token tile needs 512 bytes; 2048 are given.
    // As the bytes all encode 1.0, the layout changes the finish and not the operands.
    std::vector<std::uint8_t> x_scales(128 * 16, 0x38);  // covers a 128-token tile
    auto run = [&](ops::Nvfp4ScaleLayout layout) {
      std::vector<std::uint16_t> out(static_cast<std::size_t>(n), rb);
      ops::reference::LinearProblem p;
      p.weight = &hw->weight;
      p.tokens = 1;
      p.out = out.data();
      p.out_token_stride = n;
      p.residual = out.data();
      p.residual_token_stride = n;
      p.arithmetic = A::A4Activations;
      p.activation_codes = x_codes.data();
      p.activation_scales = x_scales.data();
      p.a4_scale_layout = layout;
      ops::reference::linear(p);
      return out[0];
    };
    EXPECT_EQ(run(ops::Nvfp4ScaleLayout::RowMajor), fused);
    EXPECT_EQ(run(ops::Nvfp4ScaleLayout::Tiles128), separate);
    return;
  }
  FAIL() << "no distinguishing case found";
}

}  // namespace

namespace {

// The scalar definition of one output in the GEMV, group-fold and BF16-weight
// arithmetics of the integer formats, written out element by element.
float scalar_output(const linear_test::HostWeight& hw, std::int64_t row, const std::uint16_t* x,
                    std::int64_t k, LinearArithmetic a, float residual) {
  // Rounds up so that a partial last group counts: K 200 in groups of 64 makes 4, and the inner
  // loop stops the last one at column 199.
  const std::int64_t group = hw.group, groups = (k + group - 1) / group;
  float total = 0.0f;
  for (std::int64_t g = 0; g < groups; ++g) {
    const float scale = hw.scales[static_cast<std::size_t>(row * groups + g)];
    float acc = 0.0f;
    for (std::int64_t e = g * group; e < std::min(k, (g + 1) * group); ++e) {
      const float code = static_cast<float>(hw.codes[static_cast<std::size_t>(row * k + e)]);
      const float xe = drelix::bf16_to_float(x[e]);
      // Sums code x activation over the group and applies the scale once, after the inner loop;
      // the other two arithmetics scale each code first.
      if (a == A::IntegerGroupFold) {
        acc = std::fma(code, xe, acc);
      } else {
        float w = scale * code;
        // The extra rounding that separates the MMA arithmetic from the GEMV one.
        if (a == A::Bf16Weight) w = drelix::bf16_to_float(drelix::float_to_bf16(w));
        total = std::fma(w, xe, total);
      }
    }
    if (a == A::IntegerGroupFold) total = std::fma(acc, scale, total);
  }
  // The residual joins in FP32; the caller does the single rounding to BF16.
  return total + residual;
}

TEST(ReferenceArithmetic, RowBlocksSplitOverThreadsGiveTheScalarDefinitionBitForBit) {
  // Large enough to be split between threads; N and T are not multiples of
  // the row and token blocks, K ends in a partial scale group. Row blocks
  // taken two at a time end in a block alone (N 203) or in a pair whose
  // second block is partial (N 187).
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const std::int64_t k = 200, t = 11;
  std::vector<std::uint16_t> x(static_cast<std::size_t>(k * t));
  for (auto& v : x) v = drelix::float_to_bf16(unit(rng) * 3.0f);
  for (const auto& [q, n] :
       {std::pair{QType::Q5_G64_FP16, std::int64_t{203}}, std::pair{QType::Q8_G32_FP16, std::int64_t{203}},
        std::pair{QType::Q8_G32_FP16, std::int64_t{187}}}) {
    std::vector<std::uint16_t> residual(static_cast<std::size_t>(n * t));
    for (auto& v : residual) v = drelix::float_to_bf16(unit(rng));
    auto hw = linear_test::random_weight(q, n, k, rng);
    for (A a : {A::Fp32WeightChain, A::IntegerGroupFold, A::Bf16Weight}) {
      // Past one token block, one token, and a few tokens in one block.
      for (std::int64_t tokens : {t, std::int64_t{1}, std::int64_t{5}}) {
        SCOPED_TRACE(name_of(::testing::TestParamInfo<ModeCase>({q, n, k, tokens, a, true}, 0)));
        std::vector<std::uint16_t> out = residual;
        ops::reference::LinearProblem p;
        p.weight = &hw->weight;
        p.x = x.data();
        p.tokens = tokens;
        p.out = out.data();
        p.out_token_stride = n;
        p.residual = out.data();
        p.residual_token_stride = n;
        p.arithmetic = a;
        ops::reference::linear(p);
        for (std::int64_t j = 0; j < tokens; ++j) {
          for (std::int64_t r = 0; r < n; ++r) {
            const auto at = static_cast<std::size_t>(j * n + r);
            const float want =
                scalar_output(*hw, r, x.data() + j * k, k, a, drelix::bf16_to_float(residual[at]));
            // Compares bits, so the reference has to keep the column order of its fused additions
            // whichever way the work is split.
            ASSERT_EQ(out[at], drelix::float_to_bf16(want)) << "row " << r << " token " << j;
          }
        }
      }
    }
  }
}

}  // namespace
