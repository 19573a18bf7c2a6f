// The routing rule on crafted router scores: top-8 order and tie rules, the
// softmax weights of the selected experts and the shared-expert gate.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ops/sparse_moe/sparse_moe_routing.h"

namespace ops {
namespace {

std::vector<int> ids_of(const MoeTokenRouting& r) { return std::vector<int>(r.ids, r.ids + 8); }

TEST(MoeRouting, SelectsTheEightBestBestFirst) {
  std::vector<float> s(257, 0.0f);
  const int order[8] = {200, 3, 77, 255, 0, 128, 31, 64};
  for (int j = 0; j < 8; ++j) s[order[j]] = 10.0f - j;
  s[256] = 0.0f;
  const MoeTokenRouting r = route_moe_token(s.data(), 256);
  EXPECT_EQ(ids_of(r), std::vector<int>(order, order + 8));
  EXPECT_FLOAT_EQ(r.shared_scale, 0.5f);
}

TEST(MoeRouting, EqualScoresPreferTheSmallerIndex) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, float>> scores;  // others are -1
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      // All equal: the eight smallest indices.
      {"all equal", {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      // A tie straddling the cut: 7 clear winners, then 90 and 40 tie for the
      // last place; 40 wins.
      {"tie at the cut",
       {{10, 5.f}, {11, 5.f}, {12, 4.f}, {13, 4.f}, {14, 3.f}, {15, 3.f}, {16, 2.f}, {90, 1.f}, {40, 1.f}},
       {10, 11, 12, 13, 14, 15, 16, 40}},
      // Ties inside the selection are listed by index.
      {"tie inside",
       {{250, 9.f}, {5, 9.f}, {100, 9.f}, {1, 2.f}, {2, 2.f}, {3, 2.f}, {4, 2.f}, {6, 2.f}},
       {5, 100, 250, 1, 2, 3, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> s(257, c.scores.empty() ? 0.25f : -1.0f);
    for (const auto& [e, v] : c.scores) s[static_cast<std::size_t>(e)] = v;
    EXPECT_EQ(ids_of(route_moe_token(s.data(), 256)), c.expected);
  }
}

TEST(MoeRouting, WeightsAreTheSoftmaxOfTheSelectedScoresOnly) {
  std::vector<float> s(257, -50.0f);
  const float picked[8] = {3.0f, 2.5f, 2.0f, 1.0f, 0.5f, 0.0f, -1.0f, -2.0f};
  for (int j = 0; j < 8; ++j) s[static_cast<std::size_t>(j * 30)] = picked[j];
  s[256] = 1.5f;
  const MoeTokenRouting r = route_moe_token(s.data(), 256);
  double sum = 0;
  for (int j = 0; j < 8; ++j) sum += std::exp(double(picked[j]) - 3.0);
  float total = 0;
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(r.ids[j], j * 30);
    EXPECT_NEAR(r.alpha[j], std::exp(double(picked[j]) - 3.0) / sum, 1e-6);
    total += r.alpha[j];
  }
  EXPECT_NEAR(total, 1.0f, 1e-6f);  // the shared gate is not part of the sum
  EXPECT_NEAR(r.shared_scale, 1.0 / (1.0 + std::exp(-1.5)), 1e-6);
  // Large scores stay finite: the softmax is taken relative to the best.
  std::vector<float> big(257, 0.0f);
  for (int j = 0; j < 8; ++j) big[static_cast<std::size_t>(j)] = 1000.0f - j;
  const MoeTokenRouting rb = route_moe_token(big.data(), 256);
  for (int j = 0; j < 8; ++j) EXPECT_TRUE(std::isfinite(rb.alpha[j]));
  EXPECT_GT(rb.alpha[0], rb.alpha[1]);
}

}  // namespace
}  // namespace ops
