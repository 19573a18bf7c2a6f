#pragma once
// A model-shaped sparse-MoE block in host memory (small widths, any of the
// three codec profiles) with random weights encoded from the format
// definitions, and a straightforward per-token oracle in double precision:
// router scores, the 8 best experts by (score, then smaller index), softmax
// weights, the sigmoid shared gate, SwiGLU experts and the weighted sum.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/weight_fixture.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace moe_test {

struct MoeBlock {
  std::int64_t hidden = 0, experts = 0, intermediate = 0;
  std::unique_ptr<linear_test::HostWeight> router, gate_up, down, shared_gate_up, shared_down;
  ops::SparseMoeWeights weights;
};

inline std::unique_ptr<MoeBlock> make_block(std::int64_t hidden, std::int64_t experts,
                                            std::int64_t intermediate, drelix::QType gate_up,
                                            drelix::QType down, std::uint32_t seed) {
  using drelix::QType;
  std::mt19937 rng(seed);
  auto b = std::make_unique<MoeBlock>();
  b->hidden = hidden;
  b->experts = experts;
  b->intermediate = intermediate;
  b->router = linear_test::random_weight(QType::BF16, experts + 1, hidden, rng);
  b->gate_up = linear_test::random_weight(gate_up, experts * 2 * intermediate, hidden, rng);
  b->down = linear_test::random_weight(down, experts * hidden, intermediate, rng);
  b->shared_gate_up = linear_test::random_weight(QType::Q8_G32_FP16, 2 * intermediate, hidden, rng);
  b->shared_down = linear_test::random_weight(QType::Q8_G32_FP16, hidden, intermediate, rng);
  b->weights = {b->router->weight, b->gate_up->weight, b->down->weight, b->shared_gate_up->weight,
                b->shared_down->weight};
  return b;
}

// Weight value (row, column) = code x group scale, exactly.
inline double value(const linear_test::HostWeight& w, std::int64_t row, std::int64_t col) {
  const std::int64_t k = w.weight.k;
  const double code = linear_test::code_value(w, static_cast<std::size_t>(row * k + col));
  if (w.group == 0) return code;
  const std::int64_t groups = (k + w.group - 1) / w.group;
  return code * w.scales[static_cast<std::size_t>(row * groups + col / w.group)];
}

inline double round_bf16(double v) {
  return drelix::bf16_to_float(drelix::float_to_bf16(static_cast<float>(v)));
}

// The grouped prefill path rounds to BF16 the Q8 gate/up weights, every down
// weight (as FP32 scale x code), the activations and the routed outputs.
inline bool g_prefill_rounding = false;

inline double dot_row(const linear_test::HostWeight& w, std::int64_t row, const std::vector<double>& v) {
  const bool round = g_prefill_rounding && w.weight.qtype != drelix::QType::Q4_G64_FP16 &&
                     w.weight.qtype != drelix::QType::BF16;
  double s = 0;
  for (std::int64_t c = 0; c < w.weight.k; ++c) {
    const double wv = round ? round_bf16(static_cast<float>(value(w, row, c))) : value(w, row, c);
    s += wv * v[static_cast<std::size_t>(c)];
  }
  return s;
}

struct OracleToken {
  std::vector<double> out;        // the MoE output (without the destination)
  std::vector<double> magnitude;  // first-order rounding bound per output, for tolerances
};

// The MoE output of one token x (BF16 values); with g_prefill_rounding, as
// the grouped prefill path rounds.
inline OracleToken oracle_token(const MoeBlock& b, const std::uint16_t* x_bf16) {
  const std::int64_t h = b.hidden, im = b.intermediate;
  std::vector<double> x(static_cast<std::size_t>(h));
  for (std::int64_t i = 0; i < h; ++i) x[static_cast<std::size_t>(i)] = drelix::bf16_to_float(x_bf16[i]);
  std::vector<double> s(static_cast<std::size_t>(b.experts + 1));
  for (std::int64_t r = 0; r <= b.experts; ++r) s[static_cast<std::size_t>(r)] = dot_row(*b.router, r, x);
  std::vector<std::int64_t> order(static_cast<std::size_t>(b.experts));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t c) {
    return s[static_cast<std::size_t>(a)] > s[static_cast<std::size_t>(c)];
  });
  double sum = 0;
  for (int j = 0; j < 8; ++j)
    sum += std::exp(s[static_cast<std::size_t>(order[j])] - s[static_cast<std::size_t>(order[0])]);
  // Each expert's output, and a first-order bound of how far rounding the
  // weights, activations and sums may move it (sums of |terms| carried
  // through gate, up, SiLU and the down projection).
  struct ExpertOut {
    std::vector<double> d, bound;
  };
  const auto expert_out = [&](const linear_test::HostWeight& gu, const linear_test::HostWeight& dn,
                              std::int64_t e) {
    std::vector<double> a(static_cast<std::size_t>(im)), a_bound(a.size());
    std::vector<double> abs_x(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) abs_x[i] = std::abs(x[i]);
    const auto abs_dot = [](const linear_test::HostWeight& w, std::int64_t row,
                            const std::vector<double>& v) {
      double s = 0;
      for (std::int64_t c = 0; c < w.weight.k; ++c)
        s += std::abs(value(w, row, c)) * v[static_cast<std::size_t>(c)];
      return s;
    };
    for (std::int64_t i = 0; i < im; ++i) {
      const double g = dot_row(gu, 2 * im * e + i, x), u = dot_row(gu, 2 * im * e + im + i, x);
      const double silu = g / (1 + std::exp(-g));
      a[static_cast<std::size_t>(i)] = g_prefill_rounding ? round_bf16(silu * u) : silu * u;
      a_bound[static_cast<std::size_t>(i)] = std::abs(silu * u) +
                                             std::abs(u) * abs_dot(gu, 2 * im * e + i, abs_x) +
                                             std::abs(silu) * abs_dot(gu, 2 * im * e + im + i, abs_x);
    }
    ExpertOut out{std::vector<double>(static_cast<std::size_t>(h)),
                  std::vector<double>(static_cast<std::size_t>(h))};
    for (std::int64_t r = 0; r < h; ++r) {
      out.d[static_cast<std::size_t>(r)] = dot_row(dn, h * e + r, a);
      out.bound[static_cast<std::size_t>(r)] = abs_dot(dn, h * e + r, a_bound);
    }
    return out;
  };
  OracleToken o;
  o.out.assign(static_cast<std::size_t>(h), 0.0);
  o.magnitude.assign(static_cast<std::size_t>(h), 0.0);
  for (int j = 0; j < 8; ++j) {
    const double alpha =
        std::exp(s[static_cast<std::size_t>(order[j])] - s[static_cast<std::size_t>(order[0])]) / sum;
    const ExpertOut d = expert_out(*b.gate_up, *b.down, order[j]);
    for (std::int64_t r = 0; r < h; ++r) {
      const double routed = d.d[static_cast<std::size_t>(r)];
      o.out[static_cast<std::size_t>(r)] += alpha * (g_prefill_rounding ? round_bf16(routed) : routed);
      o.magnitude[static_cast<std::size_t>(r)] += alpha * d.bound[static_cast<std::size_t>(r)];
    }
  }
  const double shared_scale = 1 / (1 + std::exp(-s[static_cast<std::size_t>(b.experts)]));
  const ExpertOut d = expert_out(*b.shared_gate_up, *b.shared_down, 0);
  for (std::int64_t r = 0; r < h; ++r) {
    o.out[static_cast<std::size_t>(r)] += shared_scale * d.d[static_cast<std::size_t>(r)];
    o.magnitude[static_cast<std::size_t>(r)] += shared_scale * d.bound[static_cast<std::size_t>(r)];
  }
  return o;
}

inline std::vector<std::uint16_t> random_bf16(std::int64_t n, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  for (auto& e : v) e = drelix::float_to_bf16(d(rng));
  return v;
}

}  // namespace moe_test
