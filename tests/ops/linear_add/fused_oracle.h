#pragma once
// Float64 oracles of the fused linear operations' tests: the weights' values
// straight from the logical codes and scales of the test fixture, the
// activations as BF16 or as the quantised planes a call left in its
// workspace, and a tolerance of one BF16 rounding plus the FP32 sums' error.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/weight_fixture.h"

namespace fused_test {

// W[r, e] as the format defines it.
inline double weight_value(const linear_test::HostWeight& hw, std::int64_t r, std::int64_t e) {
  const std::int64_t k = hw.weight.k;
  const double code = linear_test::code_value(hw, static_cast<std::size_t>(r * k + e));
  if (hw.group == 0) return code;
  const std::int64_t groups = (k + hw.group - 1) / hw.group;
  const double scale = hw.scales[static_cast<std::size_t>(r * groups + e / hw.group)];
  if (hw.weight.qtype == drelix::QType::NVFP4) return code * scale / hw.weight.weight_divisor;
  return code * scale;
}

// Activations [K, T] token-major as doubles.
struct Activations {
  std::int64_t k = 0;
  std::int64_t tokens = 0;
  std::vector<double> values;
  double at(std::int64_t e, std::int64_t t) const { return values[static_cast<std::size_t>(t * k + e)]; }
};

inline Activations from_bf16(const std::vector<std::uint16_t>& x, std::int64_t k, std::int64_t tokens) {
  Activations a{k, tokens, {}};
  for (std::uint16_t b : x) a.values.push_back(drelix::bf16_to_float(b));
  return a;
}

// The FP8 A8 planes: T*K E4M3 codes, then (256-aligned) T FP32 scales.
inline Activations from_a8_planes(std::uint64_t codes, std::uint64_t scales, std::int64_t k,
                                  std::int64_t tokens) {
  Activations a{k, tokens, {}};
  const auto* c = reinterpret_cast<const std::uint8_t*>(codes);
  const auto* s = reinterpret_cast<const float*>(scales);
  for (std::int64_t t = 0; t < tokens; ++t)
    for (std::int64_t e = 0; e < k; ++e)
      a.values.push_back(double(drelix::e4m3_to_float(c[t * k + e])) * s[t]);
  return a;
}

// The NVFP4 A4 planes with row-major scales, divided by the activation divisor.
inline Activations from_a4_planes(std::uint64_t codes, std::uint64_t scales, std::int64_t k,
                                  std::int64_t tokens, float activation_divisor) {
  Activations a{k, tokens, {}};
  const auto* c = reinterpret_cast<const std::uint8_t*>(codes);
  const auto* s = reinterpret_cast<const std::uint8_t*>(scales);
  for (std::int64_t t = 0; t < tokens; ++t) {
    for (std::int64_t e = 0; e < k; ++e) {
      const std::uint8_t byte = c[(t * k + e) / 2];
      const auto nibble = static_cast<std::uint8_t>(e % 2 == 0 ? byte & 0xf : byte >> 4);
      a.values.push_back(double(drelix::e2m1_to_float(nibble)) *
                         drelix::e4m3_to_float(s[t * (k / 16) + e / 16]) / activation_divisor);
    }
  }
  return a;
}

struct Dot {
  double value = 0;
  double magnitude = 0;  // sum of |w x|, for the FP32 error bound
};

inline Dot dot(const linear_test::HostWeight& hw, std::int64_t r, const Activations& a, std::int64_t t) {
  Dot d;
  for (std::int64_t e = 0; e < a.k; ++e) {
    const double p = weight_value(hw, r, e) * a.at(e, t);
    d.value += p;
    d.magnitude += std::abs(p);
  }
  return d;
}

// One BF16 step at v's magnitude.
inline double bf16_ulp(double v) { return std::ldexp(1.0, std::ilogb(std::max(std::abs(v), 1e-30)) - 7); }

// One BF16 rounding of `want` plus `slack`.
inline void expect_bf16_within(std::uint16_t got, double want, double slack) {
  EXPECT_LE(std::abs(drelix::bf16_to_float(got) - want), bf16_ulp(want) + slack)
      << "got " << drelix::bf16_to_float(got) << " want " << want;
}

// One BF16 rounding of `want` plus the FP32 accumulation error of sums whose
// terms add up to `magnitude` in absolute value.
inline void expect_bf16_near(std::uint16_t got, double want, double magnitude) {
  expect_bf16_within(got, want, 1e-5 * magnitude);
}

inline std::vector<std::uint16_t> random_bf16(std::size_t count, std::mt19937& rng, float amplitude = 1.0f) {
  std::uniform_real_distribution<float> unit(-amplitude, amplitude);
  std::vector<std::uint16_t> v(count);
  for (auto& b : v) b = drelix::float_to_bf16(unit(rng));
  return v;
}

}  // namespace fused_test
