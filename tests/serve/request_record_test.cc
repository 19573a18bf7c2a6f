/*
 * Exercises the request record and its helpers on hand-built values, without a server or a model.
 * Requests are filled field by field or options are parsed from short JSON bodies, then one
 * function is called and its result compared. Refusals go through error_of, which hands back the
 * thrown ApiError so that message, param and code can be checked separately. For cache
 * breakpoints, with_breakpoints builds the input, finish_chat_request changes that request in
 * place, and evidence_of flattens the outcome to one number per part.
 */
#include <gtest/gtest.h>

#include "serve/generation_request.h"
#include "serve/json_text.h"
#include "serve/prompt_cache.h"
#include "serve/tool_definitions.h"
#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::error_of;

TEST(GenerationRequest, Defaults) {
  const GenerationRequest r;
  EXPECT_EQ(r.tool_choice, ToolChoice::Auto);
  EXPECT_EQ(r.tool_name_max_length, 64u);
  EXPECT_TRUE(r.automatic_cache_markers);
  EXPECT_TRUE(r.stop.empty());
  EXPECT_FALSE(r.stop_in_reasoning || r.continue_final_message);
  // enable_thinking and reasoning_effort are optionals, so this checks that nothing is set. An
  // explicit false must stay distinguishable from no answer, because later resolution lets a set
  // request value win over the server default.
  EXPECT_FALSE(r.enable_thinking || r.thinking_budget || r.reasoning_effort || r.preserve_thinking);
  EXPECT_FALSE(r.sampling.temperature || r.sampling.seed || r.sampling.top_k);
  EXPECT_EQ(r.max_output_tokens, 0u);
  const ContentPart part;
  EXPECT_EQ(part.kind, ContentKind::Text);
  EXPECT_EQ(part.source.kind, MediaSource::kFilePath);
}

ContentPart part_of(ContentKind kind) {
  ContentPart part;
  part.kind = kind;
  return part;
}

TEST(GenerationRequest, Helpers) {
  GenerationRequest r;
  r.messages.resize(3);
  r.messages[0].role = MessageRole::System;
  // A default part has kind Text, so it must not add to the media count below.
  r.messages[0].content.push_back({});
  EXPECT_FALSE(has_tool_history(r));
  r.messages[0].content.push_back(part_of(ContentKind::Image));
  r.messages[2].content.push_back(part_of(ContentKind::Video));
  // Of the four parts in the request (text, image, video, unsupported) just the image and the
  // video count as media, which gives 2.
  r.messages[2].content.push_back(part_of(ContentKind::Unsupported));
  EXPECT_EQ(count_media_parts(r), 2u);
  // The role alone makes this tool history: the message has no call id and no content.
  r.messages[1].role = MessageRole::Tool;
  EXPECT_TRUE(has_tool_history(r));
  EXPECT_EQ(reasoning_effort_from_word("xhigh"), ReasoningEffort::XHigh);
  // The lookup is case-sensitive, and an unknown word gives an empty optional instead of an error.
  EXPECT_FALSE(reasoning_effort_from_word("High").has_value());
  EXPECT_EQ(reasoning_effort_name(ReasoningEffort::Max), "max");
  // A value outside the named efforts yields an empty name, so callers can pass a bad cast without
  // an exception.
  EXPECT_EQ(reasoning_effort_name(static_cast<ReasoningEffort>(7)), "");
}

TEST(ToolDefinitions, TextsAndNarrowing) {
  // With an empty description and no examples both members are left out of the text, while strict
  // is written as false even though nothing set it.
  ToolDefinition tool{"get_weather", "", R"({"type":"object","properties":{}})", {}, {}};
  EXPECT_EQ(
      serialize_tool_definition(tool),
      R"({"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{}},"strict":false}})");
  tool.name = "m\xc3\xa9t\xc3\xa9o";
  tool.description = "d\xc3\xa9";
  tool.parameters = R"({"required":[],"properties":{},"type":"object"})";
  tool.input_examples = R"([{"a":1}])";
  EXPECT_EQ(serialize_tool_definition(tool),
            "{\"type\":\"function\",\"function\":{\"name\":\"m\xc3\xa9t\xc3\xa9o\",\"parameters\":"
            "{\"required\":[],\"properties\":{},\"type\":\"object\"},\"strict\":false,"
            "\"description\":\"d\xc3\xa9\",\"input_examples\":[{\"a\":1}]}}");

  GenerationRequest r;
  for (const char* name : {"a", "b", "c"}) r.tools.push_back({name, "", "{}", {}, {}});
  EXPECT_EQ(visible_tools(r).size(), 3u);
  // Choosing None hides the tools from visible_tools but leaves r.tools alone, which is why the
  // next call still has three entries to narrow.
  r.tool_choice = ToolChoice::None;
  EXPECT_TRUE(visible_tools(r).empty());
  // The allowed names work as a set. The survivors keep their order in r.tools, so {"c", "a"}
  // leaves a before c.
  retain_allowed_tools(r.tools, {"c", "a"});
  ASSERT_EQ(r.tools.size(), 2u);
  EXPECT_EQ(r.tools[0].name, "a");
  EXPECT_EQ(r.tools[1].name, "c");
}

TEST(PromptCacheOptions, Validation) {
  // mode is compared for accepted rows; refused rows leave it as {} and it is not read.
  struct Case {
    const char* body;
    const char* message;  // nullptr: accepted
    PromptCacheMode mode;
  };
  // These strings must outlive the table, since Case keeps raw pointers from c_str(). The lengths
  // sit on both sides of the key limit, 64 accepted and 65 refused, and the 200-character user
  // shows that this limit does not apply to that member.
  const std::string key64(64, 'k');
  const std::string key65(65, 'k');
  const std::string user200(200, 'u');
  const std::string accepted_key = R"({"prompt_cache_key":")" + key64 + R"("})";
  const std::string refused_key = R"({"prompt_cache_key":")" + key65 + R"("})";
  const std::string long_user = R"({"user":")" + user200 + R"("})";
  // An options object that is present, even an empty one or one with a null mode, means Implicit,
  // whereas a null or absent object means Unspecified. finish_chat_request later treats these two
  // differently, so they must not be merged.
  const Case cases[] = {
      {accepted_key.c_str(), nullptr, PromptCacheMode::Unspecified},
      {refused_key.c_str(), "prompt_cache_key must be at most 64 characters", {}},
      {long_user.c_str(), nullptr, PromptCacheMode::Unspecified},
      {R"({"user":5})", "user must be a string", {}},
      {R"({"safety_identifier":[]})", "safety_identifier must be a string", {}},
      {R"({"prompt_cache_retention":"24h"})", nullptr, PromptCacheMode::Unspecified},
      {R"({"prompt_cache_retention":"in_memory"})", nullptr, PromptCacheMode::Unspecified},
      {R"({"prompt_cache_retention":"1h"})", "prompt_cache_retention must be 'in_memory' or '24h'", {}},
      {R"({"prompt_cache_retention":1})", "prompt_cache_retention must be a string", {}},
      {R"({"prompt_cache_options":{}})", nullptr, PromptCacheMode::Implicit},
      {R"({"prompt_cache_options":null})", nullptr, PromptCacheMode::Unspecified},
      {R"({"prompt_cache_options":{"mode":null}})", nullptr, PromptCacheMode::Implicit},
      {R"({"prompt_cache_options":{"mode":"explicit","ttl":"30m"}})", nullptr, PromptCacheMode::Explicit},
      {R"({"prompt_cache_options":{"ttl":"5m"}})", "prompt_cache_options.ttl must be '30m'", {}},
      {R"({"prompt_cache_options":{"mode":1}})", "prompt_cache_options.mode must be a string", {}},
      {R"({"prompt_cache_options":{"mode":"auto"}})",
       "prompt_cache_options.mode must be 'implicit' or 'explicit'",
       {}},
      {R"({"prompt_cache_options":[]})", "prompt_cache_options must be an object", {}},
  };
  for (const auto& c : cases) {
    const Json body = Json::parse(c.body);
    if (c.message == nullptr) {
      EXPECT_EQ(parse_prompt_cache_options(body), c.mode) << c.body;
    } else {
      const ApiError e = error_of([&] { parse_prompt_cache_options(body); });
      EXPECT_EQ(e.message, c.message) << c.body;
      // These refusals carry no code, unlike the breakpoint refusal further down.
      EXPECT_EQ(e.code, "");
    }
  }
  // Unknown members such as x are tolerated next to a valid mode. The second argument names the
  // request member being parsed and comes back as the error's param.
  EXPECT_TRUE(parse_prompt_cache_breakpoint(
      Json::parse(R"({"prompt_cache_breakpoint":{"mode":"explicit","x":1}})"), "messages"));
  EXPECT_FALSE(parse_prompt_cache_breakpoint(Json::parse(R"({"prompt_cache_breakpoint":null})"), "messages"));
  const ApiError e = error_of([] {
    parse_prompt_cache_breakpoint(Json::parse(R"({"prompt_cache_breakpoint":{"mode":"implicit"}})"), "input");
  });
  EXPECT_EQ(e.message, "prompt_cache_breakpoint must be {mode:'explicit'}");
  EXPECT_EQ(e.param, "input");
  EXPECT_EQ(e.code, "invalid_cache_breakpoint");
}

// A conversation of one user message with `parts` text parts, explicit
// breakpoints on the listed part indices.
GenerationRequest with_breakpoints(std::size_t parts, std::initializer_list<std::size_t> marked) {
  GenerationRequest r;
  r.messages.emplace_back();
  r.messages[0].content.resize(parts);
  // The indices must be below parts, because operator[] does no bounds check. The middle value is
  // the evidence, here 1 for a breakpoint set by the client.
  for (std::size_t i : marked) r.messages[0].content[i].cache_breakpoint = CacheBreakpoint{0, 1, 0};
  return r;
}

// Reads the last message alone, so the request needs at least one. Unmarked parts become 0, which
// keeps the position in the result equal to the part index.
std::vector<int> evidence_of(const GenerationRequest& r) {
  std::vector<int> out;
  for (const auto& p : r.messages.back().content)
    out.push_back(p.cache_breakpoint ? p.cache_breakpoint->evidence : 0);
  return out;
}

TEST(FinishChatRequest, Breakpoints) {
  // The expected numbers are sums of bits: 1 for a client breakpoint, 2 for the automatic one
  // under Implicit, 4 for the automatic one under Unspecified. An automatic breakpoint that lands
  // on a part already marked shares its slot, hence 1+4=5 and one more explicit breakpoint kept.
  struct Case {
    std::size_t parts;
    std::initializer_list<std::size_t> marked;
    PromptCacheMode mode;
    std::vector<int> expected;
  };
  const Case cases[] = {
      // Six explicit, none on the last part, no options: last three kept + default.
      {7, {0, 1, 2, 3, 4, 5}, PromptCacheMode::Unspecified, {0, 0, 0, 1, 1, 1, 4}},
      // Six explicit, the last on the last part: last four kept, that one 1+4.
      {6, {0, 1, 2, 3, 4, 5}, PromptCacheMode::Unspecified, {0, 0, 1, 1, 1, 5}},
      // Explicit mode: last four, no automatic breakpoint.
      {7, {0, 1, 2, 3, 4}, PromptCacheMode::Explicit, {0, 1, 1, 1, 1, 0, 0}},
      // Implicit mode: the requested bit.
      {2, {}, PromptCacheMode::Implicit, {0, 2}},
      {2, {}, PromptCacheMode::Unspecified, {0, 4}},
  };
  for (const auto& c : cases) {
    GenerationRequest r = with_breakpoints(c.parts, c.marked);
    finish_chat_request(r, c.mode);
    EXPECT_EQ(evidence_of(r), c.expected);
    // The flag is cleared in each mode, also in Explicit where no automatic breakpoint was added.
    EXPECT_FALSE(r.automatic_cache_markers);
  }
}

TEST(FinishChatRequest, SlotChoice) {
  // The last message has tool calls: the automatic breakpoint goes on it.
  GenerationRequest r = with_breakpoints(1, {});
  r.messages.emplace_back();
  r.messages[1].role = MessageRole::Assistant;
  r.messages[1].content.resize(1);
  r.messages[1].tool_calls.push_back({"c", "f", "{}"});
  finish_chat_request(r, PromptCacheMode::Unspecified);
  // The breakpoint sits on the message itself and not on its content part, although that part
  // exists.
  EXPECT_EQ(r.messages[1].cache_breakpoint, (CacheBreakpoint{0, 4, 0}));
  EXPECT_FALSE(r.messages[1].content[0].cache_breakpoint);

  // No message has content or tool calls: the last tool takes it.
  GenerationRequest t;
  // Both messages are default-constructed, with neither content nor calls, so the search for a
  // slot moves on to the tools.
  t.messages.resize(2);
  t.tools.resize(2);
  finish_chat_request(t, PromptCacheMode::Unspecified);
  EXPECT_FALSE(t.tools[0].cache_breakpoint);
  EXPECT_EQ(t.tools[1].cache_breakpoint, (CacheBreakpoint{0, 4, 0}));

  // Nothing to mark at all.
  GenerationRequest empty;
  // With neither messages nor tools the call must still return normally and clear the flag.
  finish_chat_request(empty, PromptCacheMode::Implicit);
  EXPECT_FALSE(empty.automatic_cache_markers);
}

}  // namespace
}  // namespace drelix::serve
