/*
 * Checks how request fields, template options and server defaults are merged into the options used
 * for generation. resolve_thinking_options settles the thinking switches first, and its
 * ThinkingOptions are an input of resolve_sampling, which also decides stop strings, budget and
 * token handling. validate_sampling checks the request's numbers and merges them with the
 * defaults. Table rows with a null message must pass without an exception; the others are compared
 * by message, param and code.
 */
#include "serve/request_resolution.h"

#include <gtest/gtest.h>

#include "test_support.h"

// The cases name only the sampling fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace drelix::serve {
namespace {

using testing::error_of;

// One row holds the three sources that can disagree: the template options text, the request's own
// fields and the server default. An empty optional means that the source says nothing.
struct ThinkingCase {
  const char* kwargs;
  std::optional<bool> enable;
  std::optional<ReasoningEffort> effort;
  bool prefill;
  std::optional<bool> server_enable;
  const char* message;  // nullptr: accepted
  const char* param;
  const char* code;
};

TEST(ResolveThinking, Refusals) {
  // Giving one option twice is refused when the values differ and accepted when they agree, as in
  // the last row. For prefill the resolved state counts: effort Low refuses it even with the
  // server default false, because an effort turns thinking on, while a request saying false is
  // accepted against a server default of true. With no source set, prefill is accepted too.
  const ThinkingCase cases[] = {
      {"[1]",
       {},
       {},
       false,
       {},
       "chat_template_kwargs must be an object",
       "chat_template_kwargs",
       "invalid_template_option"},
      {R"({"enable_thinking":true})",
       false,
       {},
       false,
       {},
       "conflicting enable_thinking values",
       "enable_thinking",
       "conflicting_template_option"},
      {R"({"enable_thinking":"yes"})",
       {},
       {},
       false,
       {},
       "enable_thinking must be a boolean",
       "enable_thinking",
       "invalid_template_option"},
      {R"({"preserve_thinking":1})",
       {},
       {},
       false,
       {},
       "preserve_thinking must be a boolean",
       "preserve_thinking",
       "invalid_template_option"},
      {R"({"reasoning_effort":"HIGH"})",
       {},
       {},
       false,
       {},
       "invalid reasoning_effort",
       "reasoning_effort",
       "invalid_template_option"},
      {R"({"reasoning_effort":3})",
       {},
       {},
       false,
       {},
       "reasoning_effort must be a string",
       "reasoning_effort",
       "invalid_template_option"},
      {R"({"reasoning_effort":"low"})",
       {},
       ReasoningEffort::High,
       false,
       {},
       "conflicting reasoning_effort values",
       "reasoning_effort",
       "conflicting_template_option"},
      {"",
       false,
       ReasoningEffort::High,
       false,
       {},
       "reasoning effort conflicts with enable_thinking",
       "reasoning_effort",
       "conflicting_template_option"},
      {"",
       {},
       {},
       true,
       true,
       "assistant prefill cannot be combined with enabled thinking",
       "messages",
       "assistant_prefill_not_supported"},
      {"",
       {},
       ReasoningEffort::Low,
       true,
       false,
       "assistant prefill cannot be combined with enabled thinking",
       "messages",
       "assistant_prefill_not_supported"},
      {"", {}, {}, true, {}, nullptr, "", ""},
      {"", false, {}, true, true, nullptr, "", ""},
      {R"({"enable_thinking":true})", true, {}, false, {}, nullptr, "", ""},
  };
  for (const ThinkingCase& c : cases) {
    GenerationRequest r;
    // An empty text, as opposed to malformed JSON, counts as no template options.
    r.chat_template_kwargs = c.kwargs;
    r.enable_thinking = c.enable;
    r.reasoning_effort = c.effort;
    r.continue_final_message = c.prefill;
    GenerationDefaults d;
    d.enable_thinking = c.server_enable;
    // Accepted rows stop here, since the checks below need a thrown error to read.
    if (c.message == nullptr) {
      EXPECT_NO_THROW(resolve_thinking_options(r, d)) << c.kwargs;
      continue;
    }
    const ApiError e = error_of([&] { resolve_thinking_options(r, d); });
    EXPECT_EQ(e.message, c.message) << c.kwargs;
    EXPECT_EQ(e.param, c.param);
    EXPECT_EQ(e.code, c.code);
  }
}

TEST(ResolveThinking, Values) {
  GenerationRequest r;
  // The three known keys are taken out of the text and resolved separately, so foo alone remains.
  // A null value counts as unset, but its key is removed as well.
  r.chat_template_kwargs =
      R"({"foo":1,"enable_thinking":true,"preserve_thinking":null,"reasoning_effort":null})";
  ThinkingOptions t = resolve_thinking_options(r, {});
  EXPECT_EQ(t.chat_template_kwargs, R"({"foo":1})");
  EXPECT_EQ(t.enable_thinking, true);
  EXPECT_FALSE(t.preserve_thinking.has_value());

  GenerationDefaults no_thinking;
  no_thinking.enable_thinking = false;
  no_thinking.preserve_thinking = true;
  // Resetting the whole request drops the earlier template options; otherwise their
  // enable_thinking would decide the next result.
  r = {};
  r.reasoning_effort = ReasoningEffort::High;
  t = resolve_thinking_options(r, no_thinking);
  EXPECT_EQ(t.enable_thinking, true);  // effort overrides --no-thinking
  EXPECT_EQ(t.reasoning_effort, ReasoningEffort::High);
  EXPECT_EQ(t.preserve_thinking, true);
  EXPECT_EQ(t.chat_template_kwargs, "{}");
  // None is an explicit answer too: it turns thinking off, where High turned it on.
  r.reasoning_effort = ReasoningEffort::None;
  EXPECT_EQ(resolve_thinking_options(r, {}).enable_thinking, false);
}

TEST(ValidateSampling, Ranges) {
  struct Case {
    RequestSampling sampling;
    const char* message;  // nullptr: accepted
    const char* param;
  };
  // The bounds are inclusive, so 2.0, 0 and 20 pass. 1e300 is a finite double but exceeds the
  // range of a float and is reported as not finite. That check covers all parameters before any
  // range is tested: in the row with temperature 5 and top_p 1e300 the error names sampling, not
  // temperature.
  const Case cases[] = {
      {{.temperature = 2.0}, nullptr, ""},
      {{.temperature = 2.5}, "temperature must be in [0,2]", "temperature"},
      {{.temperature = 1e300}, "sampling parameters must be finite", "sampling"},
      {{.temperature = 5, .top_p = 1e300}, "sampling parameters must be finite", "sampling"},
      {{.top_p = -0.1}, "top_p must be in [0,1]", "top_p"},
      {{.top_k = -1}, "top_k must be in [0,20]", "top_k"},
      {{.top_k = 21}, "top_k must be in [0,20]", "top_k"},
      {{.top_k = 0}, nullptr, ""},
      {{.top_k = 20}, nullptr, ""},
      {{.min_p = 1.5}, "min_p must be in [0,1]", "min_p"},
      {{.presence_penalty = -2.5}, "presence_penalty must be in [-2,2]", "presence_penalty"},
      {{.frequency_penalty = 2.5}, "frequency_penalty must be in [-2,2]", "frequency_penalty"},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_sampling(c.sampling, {}));
      continue;
    }
    const ApiError e = error_of([&] { validate_sampling(c.sampling, {}); });
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.param, c.param);
    EXPECT_EQ(e.code, "");
  }
}

TEST(ValidateSampling, MergeSeedAndGreedy) {
  GenerationDefaults d;
  d.sampling.temperature = 0.7f;
  d.sampling.top_k = 5;
  d.greedy = true;
  // Greedy mode forces the temperature to 0 over the requested 1.5, but top_k still comes from the
  // defaults. A seed is filled in although neither side gave one.
  SamplingOverrides s = validate_sampling({.temperature = 1.5}, d);
  EXPECT_EQ(s.temperature, 0.0f);
  EXPECT_EQ(s.top_k, 5);
  EXPECT_TRUE(s.seed.has_value());
  EXPECT_NE(validate_sampling({}, {}).seed, validate_sampling({}, {}).seed);
  // Greedy does not excuse a bad value: the range check sees the requested 3.0, not the 0 that
  // would replace it.
  EXPECT_EQ(error_of([&] { validate_sampling({.temperature = 3.0}, d); }).message,
            "temperature must be in [0,2]");
  // The request's seed wins over the default, and the default wins over a generated one: 9 without
  // a request seed, 4 with it.
  d.sampling.seed = 9;
  EXPECT_EQ(validate_sampling({}, d).seed, 9u);
  EXPECT_EQ(validate_sampling({.seed = 4}, d).seed, 4u);
}

TEST(ResolveSampling, Options) {
  GenerationRequest r;
  r.max_output_tokens = 77;
  // The empty string is dropped, and the other two are entered once per channel because
  // stop_in_reasoning is set. That makes four entries: A for content, A for reasoning, then the
  // pair for B.
  r.stop = {"A", "", "B"};
  r.stop_in_reasoning = true;
  r.tool_name_max_length = 128;
  r.tools.push_back({"f", "", "{}", {}, {}});
  r.tool_choice = ToolChoice::None;
  r.messages.emplace_back();
  GenerationDefaults d;
  // The request sets no budget of its own, so this default of 100 applies in the first call.
  d.thinking_budget = 100;
  RequestOptions o = resolve_sampling(r, d, ThinkingOptions{}, true);
  EXPECT_EQ(o.max_new_tokens, 77u);
  EXPECT_TRUE(o.cache_participation);
  EXPECT_EQ(o.thinking_budget, 100u);
  EXPECT_EQ(o.tool_call_limit, 128u);
  EXPECT_FALSE(o.raw_output);
  EXPECT_FALSE(o.keep_special_tokens);  // tools hidden, no tool history
  ASSERT_EQ(o.stop_strings.size(), 4u);
  EXPECT_EQ(o.stop_strings[0].text, "A");
  EXPECT_EQ(o.stop_strings[0].channel, OutputChannel::Content);
  EXPECT_EQ(o.stop_strings[1].channel, OutputChannel::Reasoning);
  EXPECT_EQ(o.stop_strings[3].text, "B");
  EXPECT_FALSE(o.stop_strings[1].include_in_output);

  // A tool message in the history is enough to keep special tokens, even while tool_choice None
  // still hides the tools.
  r.messages[0].role = MessageRole::Tool;
  r.stop_in_reasoning = false;
  // The budget of 5 is dropped when thinking is resolved to off. With the switch merely unset it
  // survives, and then beats the default of 100.
  r.thinking_budget = 5;
  ThinkingOptions off;
  off.enable_thinking = false;
  o = resolve_sampling(r, d, off, false);
  EXPECT_TRUE(o.keep_special_tokens);
  EXPECT_FALSE(o.thinking_budget.has_value());
  // Without the reasoning channel, A and B have one entry each.
  EXPECT_EQ(o.stop_strings.size(), 2u);
  o = resolve_sampling(r, d, ThinkingOptions{}, false);
  EXPECT_EQ(o.thinking_budget, 5u);
}

}  // namespace
}  // namespace drelix::serve
