// The sampler's shared arithmetic: the (score, id) order key, the fixed exp2,
// the support rule and the position-keyed draw.
#include "ops/common/sampling_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ops/common/score_id_order.h"

namespace ops {
namespace {

TEST(ScoreIdOrder, KeyOrderIsTheSamplingOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::int32_t>> items = {
      {-inf, 0}, {-inf, 7},   {-3.5f, 1}, {-3.5f, 2},         {-1e-30f, 5}, {-0.0f, 3},
      {0.0f, 4}, {1e-30f, 0}, {1.0f, 9},  {1.0f, 2147483646}, {2.5f, 0},    {inf, 3}};
  for (const auto& [a, i] : items) {
    for (const auto& [b, j] : items) {
      const bool key_before = score_id_order_key(a, i) > score_id_order_key(b, j);
      EXPECT_EQ(key_before, sampling_precedes(a, i, b, j)) << a << "/" << i << " vs " << b << "/" << j;
    }
  }
  // -0 and +0 are one score, so the lower id wins.
  EXPECT_GT(score_id_order_key(-0.0f, 3), score_id_order_key(0.0f, 4));
  EXPECT_EQ(score_id_order_key(-0.0f, 3), score_id_order_key(0.0f, 3));
}

TEST(ScoreIdOrder, KeysRoundTripAndEmptySlot) {
  for (const float s : {-7.25f, -0.0f, 0.0f, 1.5f, 3e38f}) {
    for (const std::int32_t id : {0, 1, 248076, 2147483646}) {
      const std::uint64_t key = score_id_order_key(s, id);
      EXPECT_NE(key, 0u);
      EXPECT_EQ(id_from_order_key(key), id);
      EXPECT_EQ(score_from_order_key(key), s == 0.0f ? 0.0f : s);
      EXPECT_FALSE(std::signbit(score_from_order_key(score_id_order_key(-0.0f, id))));
    }
  }
  EXPECT_EQ(id_from_order_key(0), kNoCandidateId);
}

TEST(SamplingMath, Exp2IsAccurateAndExactAtIntegers) {
  for (float x = -125.0f; x <= 0.0f; x += 0.01171875f) {
    const double want = std::exp2(static_cast<double>(x));
    EXPECT_NEAR(sampling_exp2(x) / want, 1.0, 3e-7) << x;
  }
  EXPECT_EQ(sampling_exp2(0.0f), 1.0f);
  EXPECT_EQ(sampling_exp2(-1.0f), 0.5f);
  EXPECT_EQ(sampling_exp2(-200.0f), 0.0f);
  EXPECT_EQ(sampling_exp2(-std::numeric_limits<float>::infinity()), 0.0f);
}

TEST(SamplingMath, CandidateCap) {
  struct Case {
    int top_k, domain, cap;
  };
  for (const Case c : {Case{0, 1000, 20},
                       {-3, 1000, 20},
                       {21, 1000, 20},
                       {20, 1000, 20},
                       {1, 1000, 1},
                       {19, 1000, 19},
                       {5, 3, 3},
                       {0, 7, 7}}) {
    EXPECT_EQ(sampling_candidate_cap(c.top_k, c.domain), c.cap) << c.top_k << " " << c.domain;
  }
}

// Scores are natural-log probabilities so the expected support is plain.
TEST(SamplingMath, SupportRule) {
  const float l5 = std::log(0.5f), l3 = std::log(0.3f), l15 = std::log(0.15f), l05 = std::log(0.05f);
  const float scores[4] = {l5, l3, l15, l05};
  struct Case {
    float temperature, top_p, min_p;
    int support;
  };
  const std::vector<Case> cases = {
      {1.0f, 1.0f, 0.0f, 4},                          // nothing filters
      {1.0f, 0.0f, 0.0f, 1},                          // top-p 0 keeps one
      {1.0f, 0.7f, 0.0f, 2},                          // 0.5 < 0.7, 0.8 reaches it
      {1.0f, 0.8f, 0.0f, 2},                          // reaching the mass exactly stops (not less than)
      {1.0f, 0.81f, 0.0f, 3}, {1.0f, 1.0f, 0.5f, 2},  // 0.3 >= 0.25, 0.15 < 0.25
      {1.0f, 1.0f, 0.31f, 2},                         // 0.3 / 0.5 = 0.6 >= 0.31
      {1.0f, 1.0f, 1.5f, 1},                          // min-p above 1 still keeps the best
      {1.0f, 0.81f, 0.5f, 2},                         // min-p stops before top-p would
  };
  for (const Case& c : cases) {
    float probs[4];
    const int s = sampling_normalize_support(scores, 4, c.temperature, c.top_p, c.min_p, probs);
    EXPECT_EQ(s, c.support) << c.top_p << " " << c.min_p;
    float total = 0.0f;
    for (int i = 0; i < s; ++i) total += probs[i];
    EXPECT_NEAR(total, 1.0f, 1e-6f);
  }
  float probs[4];
  ASSERT_EQ(sampling_normalize_support(scores, 4, 1.0f, 1.0f, 0.0f, probs), 4);
  EXPECT_NEAR(probs[0], 0.5f, 1e-6f);
  EXPECT_NEAR(probs[3], 0.05f, 1e-6f);
  // Temperature 0.5 squares the odds: 0.25 : 0.09.
  ASSERT_EQ(sampling_normalize_support(scores, 2, 0.5f, 1.0f, 0.0f, probs), 2);
  EXPECT_NEAR(probs[0] / probs[1], 0.25f / 0.09f, 1e-4f);
}

TEST(SamplingMath, DrawIsKeyedBySeedPositionAndIndex) {
  // splitmix64's published first output for state 0 (x + golden gamma).
  EXPECT_EQ(sampling_splitmix64(0), 0xE220A8397B1DCDAFull);
  const float u = sampling_uniform(42, 17, 0);
  EXPECT_EQ(u, sampling_uniform(42, 17, 0));
  EXPECT_NE(u, sampling_uniform(42, 17, 1));
  EXPECT_NE(u, sampling_uniform(42, 18, 0));
  EXPECT_NE(u, sampling_uniform(43, 17, 0));
  double mean = 0.0;
  for (int p = 0; p < 4096; ++p) {
    const float v = sampling_uniform(7, p, 0);
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
    mean += v;
  }
  EXPECT_NEAR(mean / 4096.0, 0.5, 0.02);
}

TEST(SamplingMath, ChooseAndPickFromSupport) {
  const float probs[3] = {0.5f, 0.3f, 0.2f};
  const std::int32_t ids[3] = {10, 11, 12};
  EXPECT_EQ(sampling_choose(probs, 3, 0.0f), 0);
  EXPECT_EQ(sampling_choose(probs, 3, 0.5f), 1);  // the running sum must exceed u
  EXPECT_EQ(sampling_choose(probs, 3, 0.99f), 2);
  EXPECT_EQ(sampling_choose(probs, 3, 1.5f), 2);  // rounding: the last one
  // Without id 10 the rest is 0.5: u x 0.5 against 0.3, 0.5.
  EXPECT_EQ(sampling_pick_from_support(ids, probs, 3, 10, 0.5f), 1);
  EXPECT_EQ(sampling_pick_from_support(ids, probs, 3, 10, 0.7f), 2);
  EXPECT_EQ(sampling_pick_from_support(ids, probs, 3, 11, 0.0f), 0);
  // Only the excluded id has mass: the first candidate.
  const float single[1] = {1.0f};
  EXPECT_EQ(sampling_pick_from_support(ids, single, 1, 10, 0.3f), 0);
}

}  // namespace
}  // namespace ops
