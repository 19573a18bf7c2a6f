#pragma once
// Small linear_topk heads with exactly representable logits (small integer
// codes and activations, power-of-two scales), so every kernel family's
// rounding gives the same logits and ties are plentiful; plus the brute-force
// oracle: every logit in float64, sorted by value descending and id ascending.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/weight_fixture.h"

namespace topk_test {

struct Candidate {
  std::int32_t id;
  double score;
};

// Q8 codes -6..6 and Q4 codes -8..7 with group scales 1 or 0.5; FP8 codes
// -6..6 with row scales 1 or 0.5; BF16 values -6..6 without scales.
inline std::unique_ptr<linear_test::HostWeight> exact_head(drelix::QType q, std::int64_t rows, std::int64_t k,
                                                           std::mt19937& rng) {
  using drelix::QType;
  std::vector<int> codes(static_cast<std::size_t>(rows * k));
  std::vector<std::uint16_t> scales;
  const bool q4 = q == QType::Q4_G64_FP16;
  for (int& c : codes) {
    const int v = q4 ? static_cast<int>(rng() % 16) - 8 : static_cast<int>(rng() % 13) - 6;
    c = q == QType::FP8    ? drelix::float_to_e4m3(static_cast<float>(v))
        : q == QType::BF16 ? drelix::float_to_bf16(static_cast<float>(v))
                           : v;
  }
  if (q == QType::BF16) return linear_test::encode_weight(q, rows, k, codes, {});
  const std::int64_t count = q == QType::FP8 ? rows : rows * (k / (q4 ? 64 : 32));
  for (std::int64_t i = 0; i < count; ++i) {
    const float s = rng() % 2 ? 1.0f : 0.5f;
    scales.push_back(q == QType::FP8 ? drelix::float_to_bf16(s) : drelix::float_to_fp16(s));
  }
  return linear_test::encode_weight(q, rows, k, codes, scales);
}

// BF16 activations -3..3.
inline std::vector<std::uint16_t> exact_hidden(std::int64_t k, std::int64_t n, std::mt19937& rng) {
  std::vector<std::uint16_t> h(static_cast<std::size_t>(k * n));
  for (auto& v : h) v = drelix::float_to_bf16(static_cast<float>(static_cast<int>(rng() % 7) - 3));
  return h;
}

inline double logit(const linear_test::HostWeight& hw, const std::vector<std::uint16_t>& hidden,
                    std::int64_t row, std::int64_t column) {
  const std::int64_t k = hw.weight.k;
  double sum = 0.0;
  for (std::int64_t e = 0; e < k; ++e) {
    const std::size_t i = static_cast<std::size_t>(row * k + e);
    const double scale = hw.weight.qtype == drelix::QType::BF16
                             ? 1.0
                             : hw.scales[static_cast<std::size_t>(row * (k / hw.group) + e / hw.group)];
    sum += linear_test::code_value(hw, i) * scale *
           drelix::bf16_to_float(hidden[static_cast<std::size_t>(column * k + e)]);
  }
  return sum;
}

// The 16 best candidates of a column; `id_of(row)` gives the row's token id
// or -1 to exclude it.
template <class IdOf>
std::vector<Candidate> brute_force_top16(const linear_test::HostWeight& hw,
                                         const std::vector<std::uint16_t>& hidden, std::int64_t column,
                                         IdOf id_of) {
  std::vector<Candidate> all;
  for (std::int64_t r = 0; r < hw.weight.rows; ++r) {
    const std::int32_t id = id_of(r);
    if (id >= 0) all.push_back({id, logit(hw, hidden, r, column)});
  }
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.id < b.id);
  });
  if (all.size() > 16) all.resize(16);
  return all;
}

}  // namespace topk_test
