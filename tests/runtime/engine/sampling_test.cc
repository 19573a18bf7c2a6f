/*
 * Checks how request overrides are merged with one of two default sets, which values are refused
 * and in what order the checks run. The later test covers the wider request options, where
 * sampling is resolved together with the stop, decode and budget settings. Refusals are compared
 * by exact message, so rewording one breaks these tests.
 */
#include "runtime/engine/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/engine/request_options.h"

namespace drelix {
namespace {

// The first set is chosen when the flag passed to resolve_sampling is false, the second when it is
// true. The order is temperature, top_k, top_p, min_p, presence penalty, frequency penalty.
const SamplingDefaults kDefaults{{1.0f, 20, 0.95f, 0.0f, 1.5f, 0.0f}, {0.7f, 10, 0.8f, 0.05f, 0.5f, 0.25f}};

// An empty result means the overrides were accepted. An exception of another type passes through
// and fails the calling test.
std::string resolve_error(const SamplingOverrides& overrides) {
  try {
    resolve_sampling(kDefaults, false, overrides);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Sampling, OverridesReplaceSingleFieldsOfTheChosenSet) {
  SamplingOverrides overrides;
  overrides.top_p = 0.5f;
  const ops::SamplingConfig thinking = resolve_sampling(kDefaults, false, overrides);
  EXPECT_EQ(thinking.temperature, 1.0f);
  EXPECT_EQ(thinking.top_k, 20);
  EXPECT_EQ(thinking.top_p, 0.5f);
  EXPECT_EQ(thinking.presence_penalty, 1.5f);
  EXPECT_EQ(thinking.seed, 0u);
  EXPECT_EQ(thinking.token_counts, 0u);
  const ops::SamplingConfig plain = resolve_sampling(kDefaults, true, overrides);
  EXPECT_EQ(plain.temperature, 0.7f);
  EXPECT_EQ(plain.top_k, 10);
  EXPECT_EQ(plain.top_p, 0.5f);
  EXPECT_EQ(plain.min_p, 0.05f);
  EXPECT_EQ(plain.frequency_penalty, 0.25f);
  overrides.seed = 77;
  // An explicit zero does not fall back to the set's default of 10: it resolves to 20, the upper
  // end of the accepted range.
  overrides.top_k = 0;
  const ops::SamplingConfig seeded = resolve_sampling(kDefaults, true, overrides);
  EXPECT_EQ(seeded.seed, 77u);
  EXPECT_EQ(seeded.top_k, 20);
}

TEST(Sampling, ValidationReportsTheFirstFailingCheck) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SamplingOverrides overrides;
    const char* message;
  };
  auto with = [](auto setter) {
    SamplingOverrides o;
    setter(o);
    return o;
  };
  // Rows with an empty message sit on the inclusive bounds and must pass. Rows with two bad fields
  // fix the order of checks: NaN is reported before a temperature of 9, and top_p before min_p.
  // nextafter gives the smallest float above 2, so the bound has no tolerance.
  const Case cases[] = {
      {with([](auto& o) {
         o.temperature = 2.0f;
         o.presence_penalty = -2.0f;
         o.frequency_penalty = 2.0f;
       }),
       ""},
      {with([](auto& o) {
         o.top_k = 1;
         o.top_p = 0.0f;
         o.min_p = 1.0f;
       }),
       ""},
      {with([](auto& o) { o.temperature = std::nextafter(2.0f, 3.0f); }), "temperature must be in [0,2]"},
      {with([](auto& o) { o.temperature = -0.5f; }), "temperature must be in [0,2]"},
      {with([&](auto& o) {
         o.min_p = nan;
         o.temperature = 9.0f;
       }),
       "sampling parameters must be finite"},
      {with([&](auto& o) { o.frequency_penalty = inf; }), "sampling parameters must be finite"},
      {with([](auto& o) { o.top_k = 21; }), "resolved top_k must be in [1,20]"},
      {with([](auto& o) { o.top_k = -1; }), "resolved top_k must be in [1,20]"},
      {with([](auto& o) {
         o.top_p = 1.5f;
         o.min_p = 3.0f;
       }),
       "top_p must be in [0,1]"},
      {with([](auto& o) { o.min_p = -0.1f; }), "min_p must be in [0,1]"},
      {with([](auto& o) { o.presence_penalty = 2.5f; }), "presence_penalty must be in [-2,2]"},
      {with([](auto& o) { o.frequency_penalty = -2.5f; }), "frequency_penalty must be in [-2,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_error(c.overrides), c.message);
}

TEST(RequestOptions, ZeroThinkingBudgetIsRefusedBeforeSamplingAndGroupsMove) {
  RequestOptions options;
  options.thinking_budget = 0;
  // This temperature is out of range too, so the message below shows that the budget is checked
  // first.
  options.sampling.temperature = 50.0f;
  try {
    resolve_request_options(kDefaults, false, options);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "thinking budget must be positive");
  }
  // Starting afresh drops the temperature of 50, which would otherwise make the next call throw.
  options = RequestOptions{};
  options.max_new_tokens = 9;
  options.thinking_budget = 4;
  options.stop_strings = {{"x", OutputChannel::Reasoning, true}};
  options.stop_token_ids = {3};
  options.raw_output = true;
  options.tool_call_limit = 12;
  const ResolvedRequestOptions resolved = resolve_request_options(kDefaults, true, options);
  EXPECT_EQ(resolved.max_new_tokens, 9u);
  EXPECT_EQ(resolved.thinking_budget, 4u);
  EXPECT_EQ(resolved.sampling.temperature, 0.7f);
  ASSERT_EQ(resolved.stop_policy.stop_strings.size(), 1u);
  EXPECT_EQ(resolved.stop_policy.stop_strings[0].channel, OutputChannel::Reasoning);
  EXPECT_EQ(resolved.stop_policy.stop_token_ids, std::vector<TokenId>{3});
  EXPECT_TRUE(resolved.decode_options.raw_output);
  EXPECT_EQ(resolved.decode_options.tool_call_limit, 12u);

  // A default-constructed result is usable without resolving and does not take its values from
  // kDefaults.
  const ResolvedRequestOptions fresh;
  EXPECT_EQ(fresh.sampling.top_k, 20);
  EXPECT_EQ(fresh.sampling.top_p, 1.0f);
  EXPECT_EQ(fresh.decode_options.tool_call_limit, 128u);
}

}  // namespace
}  // namespace drelix
