// Top level of Responses bodies: key allow-lists, check order, defaults,
// capability refusals.

#include <gtest/gtest.h>

#include "responses_test_support.h"

namespace drelix::serve {
namespace {

using testing::expect_refusal;
using testing::parse;
using testing::RefusalRow;
using testing::with;

// Some bodies hold two faults to fix the order of checks. {"bad":1} also lacks a model, yet the
// unknown key is reported. With zed before alpha, zed is named, so the first unknown key in body
// order counts, not the first by alphabet.
TEST(ResponsesRequest, RefusesEachTopLevelFaultWithItsError) {
  // One character over the longest key allowed.
  const std::string m64(65, 'k');
  // One character over the longest string value allowed.
  const std::string v513(513, 'v');
  // Builds "k0":"v" to "k16":"v", which is 17 entries and one more than allowed. Keys and values
  // are short, so the entry count is the only limit exceeded.
  const std::string meta17 = [] {
    std::string s;
    // The explicit std::string is needed because two character pointers cannot be added. The comma
    // goes before each entry except the first.
    for (int i = 0; i < 17; ++i) s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v\"";
    return s;
  }();
  const std::string long_key = with(R"("metadata":{")" + m64 + R"(":"v"})");
  const std::string long_value = with(R"("metadata":{"k":")" + v513 + R"("})");
  const std::string many = with(R"("metadata":{)" + meta17 + "}");
  // Near neighbours differ in their outcome. top_logprobs 21 fails the range check, while 5 is in
  // range and fails because log probabilities are not returned. parallel_tool_calls=false is
  // refused here because tools are present; without tools it is accepted further down. A text
  // format with an extra member counts as structured output. max_output_tokens 2147483648 is one
  // above the largest signed 32-bit value. A model that is null or empty is treated as missing.
  const RefusalRow rows[] = {
      {"[]", "request body must be a JSON object", "", ""},
      {R"({"model":"m","foo":null})", "unknown parameter: foo", "foo", "unknown_parameter"},
      {R"({"zed":1,"model":"m","alpha":2})", "unknown parameter: zed", "zed", "unknown_parameter"},
      {R"({"bad":1})", "unknown parameter: bad", "bad", "unknown_parameter"},
      {with(R"("conversation":"c","prompt_cache_retention":"x")"),
       "conversation requires an OpenAI Conversations resource", "conversation",
       "conversations_not_supported"},
      {with(R"("prompt":{})"), "prompt requires an OpenAI prompt-template resource", "prompt",
       "prompt_templates_not_supported"},
      {with(R"("context_management":[])"), "context_management requires an API compaction pipeline",
       "context_management", "context_management_not_supported"},
      {with(R"("moderation":true)"),
       "moderation changes request acceptance and output but no moderator is configured", "moderation",
       "moderation_not_supported"},
      {with(R"("prompt_cache_retention":"forever")"), "prompt_cache_retention must be 'in_memory' or '24h'",
       "prompt_cache_retention", ""},
      {R"({"input":"hi"})", "missing required field: model", "model", ""},
      {R"({"model":"","input":"hi"})", "missing required field: model", "model", ""},
      {R"({"model":null})", "missing required field: model", "model", ""},
      {with(R"("instructions":3)"), "instructions must be a string", "instructions", ""},
      {with(R"("previous_response_id":"")"), "previous_response_id must be a non-empty string",
       "previous_response_id", ""},
      {with(R"("parallel_tool_calls":"no")"), "parallel_tool_calls must be a boolean", "parallel_tool_calls",
       ""},
      {with(R"("parallel_tool_calls":false,"tools":[{"type":"function","name":"f"}])"),
       "parallel_tool_calls=false cannot be guaranteed when callable tools are present",
       "parallel_tool_calls", "parallel_tool_calls_not_supported"},
      {with(
           R"("parallel_tool_calls":false,"tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"f"}]})"),
       "parallel_tool_calls=false cannot be guaranteed when callable tools are present",
       "parallel_tool_calls", "parallel_tool_calls_not_supported"},
      {with(R"("reasoning":"high")"), "reasoning must be an object", "reasoning", ""},
      {with(R"("reasoning":{"foo":1})"), "unsupported reasoning member: foo", "reasoning",
       "parameter_not_supported"},
      {with(R"("reasoning":{"summary":"auto"})"),
       "reasoning.summary changes reasoning input or output and is not supported", "reasoning",
       "reasoning_option_not_supported"},
      {with(R"("reasoning":{"effort":2})"), "reasoning.effort must be a string", "reasoning", ""},
      {with(R"("reasoning":{"effort":"High"})"),
       "reasoning.effort must be one of none, minimal, low, medium, high, xhigh, or max", "reasoning", ""},
      {with(R"("text":"plain")"), "text must be an object", "text", ""},
      {with(R"("text":{"x":1})"), "unsupported text member: x", "text", "parameter_not_supported"},
      {with(R"("text":{"format":{}})"), "text.format must be a typed object", "text", ""},
      {with(R"("text":{"format":{"type":"text","x":1}})"),
       "structured text output requires constrained decoding, which the Engine does not provide", "text",
       "structured_outputs_not_supported"},
      {with(R"("text":{"format":{"type":"json_schema"}})"),
       "structured text output requires constrained decoding, which the Engine does not provide", "text",
       "structured_outputs_not_supported"},
      {with(R"("text":{"verbosity":1})"), "text.verbosity must be a string", "text", ""},
      {with(R"("text":{"verbosity":"low"})"), "text.verbosity 'low' cannot be enforced by the Engine", "text",
       "verbosity_not_supported"},
      {with(R"("truncation":1)"), "truncation must be a string", "truncation", ""},
      {with(R"("truncation":"keep")"), "truncation 'auto' would discard input Items and is not supported",
       "truncation", "truncation_not_supported"},
      {with(R"("preserve_thinking":"yes")"), "preserve_thinking must be a boolean or null",
       "preserve_thinking", ""},
      {with(R"("chat_template_kwargs":[])"), "chat_template_kwargs must be an object", "chat_template_kwargs",
       ""},
      {with(R"("chat_template_kwargs":{"preserve_thinking":1})"),
       "chat_template_kwargs.preserve_thinking must be a boolean or null", "chat_template_kwargs", ""},
      {with(R"("preserve_thinking":true,"chat_template_kwargs":{"preserve_thinking":false})"),
       "conflicting preserve_thinking values", "preserve_thinking", "conflicting_template_option"},
      {with(R"("store":1)"), "store must be a boolean", "store", ""},
      {with(R"("stream":"yes")"), "stream must be a boolean", "stream", ""},
      {with(R"("metadata":[])"), "metadata must be an object", "metadata", ""},
      {many, "metadata supports at most 16 entries", "metadata", ""},
      {long_key, "metadata keys must be at most 64 characters and string values at most 512 characters",
       "metadata", ""},
      {long_value, "metadata keys must be at most 64 characters and string values at most 512 characters",
       "metadata", ""},
      {with(R"("metadata":{"k":3})"),
       "metadata keys must be at most 64 characters and string values at most 512 characters", "metadata",
       ""},
      {with(R"("client_metadata":"x")"), "client_metadata must be an object or null", "client_metadata",
       "invalid_type"},
      {with(R"("background":1)"), "background must be a boolean", "background", ""},
      {with(R"("background":true)"), "background execution is not supported", "background",
       "background_not_supported"},
      {with(R"("include":"x")"), "include must be an array", "include", ""},
      {with(R"("include":["reasoning.encrypted_content"])"),
       "the requested additional response fields have no available response representation", "include",
       "include_not_supported"},
      {with(R"("stream_options":1)"), "stream_options must be an object", "stream_options", ""},
      {with(R"("stream_options":{"include_usage":true})"), "unsupported stream_options member: include_usage",
       "stream_options", "parameter_not_supported"},
      {with(R"("stream_options":{"include_obfuscation":"no"})"),
       "stream_options.include_obfuscation must be a boolean", "stream_options", ""},
      {with(R"("service_tier":1)"), "service_tier must be a string", "service_tier", ""},
      {with(R"("service_tier":"flex")"), "the requested service tier is not provided by this local server",
       "service_tier", "service_tier_not_supported"},
      {with(R"("top_logprobs":1.5)"), "top_logprobs must be an integer", "top_logprobs", ""},
      {with(R"("top_logprobs":21)"), "top_logprobs must be in [0,20]", "top_logprobs", ""},
      {with(R"("top_logprobs":-1)"), "top_logprobs must be in [0,20]", "top_logprobs", ""},
      {with(R"("top_logprobs":5)"), "the Engine does not return token log probabilities", "top_logprobs",
       "logprobs_not_supported"},
      {with(R"("max_tool_calls":-1)"), "max_tool_calls must be non-negative", "max_tool_calls", ""},
      {with(R"("temperature":"hot")"), "temperature must be a number", "temperature", ""},
      {with(R"("temperature":2.5)"), "temperature must be in [0,2]", "temperature", ""},
      {with(R"("top_p":1.01)"), "top_p must be in [0,1]", "top_p", ""},
      {with(R"("max_output_tokens":-1)"), "max_output_tokens must be non-negative", "max_output_tokens", ""},
      {with(R"("max_output_tokens":2147483648)"), "max_output_tokens is out of range", "max_output_tokens",
       ""},
  };
  for (const RefusalRow& row : rows) expect_refusal(row);
}

// The token-counting body has a key set that is not a subset of the main one: metadata and stream
// are unknown here, while personality is known here and unknown to the main body. A key added to
// one list therefore does not reach the other.
TEST(ResponsesRequest, InputTokensBodyHasItsOwnKeySet) {
  const RefusalRow rows[] = {
      {with(R"("metadata":{})"), "unknown parameter: metadata", "metadata", "unknown_parameter"},
      {with(R"("stream":false)"), "unknown parameter: stream", "stream", "unknown_parameter"},
      {with(R"("personality":"x")"), "personality changes prompt construction and is not supported",
       "personality", "personality_not_supported"},
  };
  // The second argument selects the token-counting parser; without it a row goes through the main
  // one.
  for (const RefusalRow& row : rows) expect_refusal(row, true);
  // A null personality asks for nothing and passes, although a string is refused. The 100 is the
  // default output limit, used because the body sets none.
  const OpenAIResponsesRequest counted = parse_responses_input_tokens_request(
      parse_request_body(with(R"("personality":null,"instructions":"be brief")")), 100);
  EXPECT_EQ(counted.instructions, "be brief");
  EXPECT_EQ(counted.request.max_output_tokens, 100u);
  EXPECT_TRUE(counted.request.automatic_cache_markers);  // no cache finisher here
  // The same body as in the last row above, now given to the main parser: the key is rejected as
  // unknown, not as unsupported.
  expect_refusal(
      {with(R"("personality":"x")"), "unknown parameter: personality", "personality", "unknown_parameter"});
}

// Options the server cannot honour are still accepted when their value requests no change, so
// clients that send defaults explicitly keep working.
TEST(ResponsesRequest, AcceptsValuesThatAskForNothing) {
  // The null reasoning.foo passes even though foo is no known member, whereas a null top-level foo
  // is refused in the table above. The two preserve_thinking values agree; if they differed, the
  // request would be refused as conflicting.
  const OpenAIResponsesRequest r = parse(with(
      R"("reasoning":{"foo":null,"effort":"xhigh"},"text":{"format":{"type":"text"},"verbosity":"medium"},)"
      R"("truncation":"disabled","top_logprobs":0,"include":[],"background":false,)"
      R"("service_tier":"default","stream_options":{"include_obfuscation":false},"client_metadata":{},)"
      R"("parallel_tool_calls":false,"max_output_tokens":0,"max_tool_calls":3,"temperature":0.7,"top_p":1,)"
      R"("metadata":{"b":"2","a":"1"},"store":false,"stream":true,"preserve_thinking":true,)"
      R"("chat_template_kwargs":{"preserve_thinking":true,"x":[1, 2]},"prompt_cache_key":"k")"));
  // Fits the place of xhigh, counted from zero, in the list none, minimal, low, medium, high,
  // xhigh, max.
  EXPECT_EQ(r.request.reasoning_effort, ReasoningEffort{5});
  EXPECT_FALSE(r.parallel_tool_calls);
  // Zero is a real limit and must not be mistaken for an absent one, which would bring in the
  // default.
  EXPECT_EQ(r.max_output_tokens, 0);
  EXPECT_EQ(r.request.max_output_tokens, 0u);
  EXPECT_EQ(r.max_tool_calls, 3);
  // Compared exactly with a double, so a value that had passed through a float would fail.
  EXPECT_EQ(r.request.sampling.temperature, 0.7);
  EXPECT_EQ(r.request.sampling.top_p, 1.0);
  EXPECT_EQ(dump_compact(r.metadata), R"({"a":"1","b":"2"})");
  EXPECT_FALSE(r.store);
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.request.preserve_thinking, true);
  // Kept as compact JSON text: the space in [1, 2] is gone. preserve_thinking stays in this text
  // as well as in its own field.
  EXPECT_EQ(r.request.chat_template_kwargs, R"({"preserve_thinking":true,"x":[1,2]})");
  // Cleared in the main path, where the cache finisher has already settled the breakpoints; the
  // token-counting path above leaves it set.
  EXPECT_FALSE(r.request.automatic_cache_markers);

  // No options at all, which pins the defaults.
  const OpenAIResponsesRequest d = parse(with(""));
  // The default goes into the engine request alone. The field below stays empty, so the response
  // can still echo null for a limit the client did not set.
  EXPECT_EQ(d.request.max_output_tokens, testing::kDefaultLimit);
  EXPECT_FALSE(d.max_output_tokens);
  EXPECT_TRUE(d.parallel_tool_calls);
  EXPECT_TRUE(d.store);
  EXPECT_FALSE(d.stream);
  EXPECT_EQ(dump_compact(d.tool_choice_echo), R"("auto")");
  EXPECT_EQ(dump_compact(d.tools_echo), "[]");
  EXPECT_EQ(dump_compact(d.metadata), "{}");
  EXPECT_TRUE(d.request.messages.empty());  // joined later with the stored history

  // Boundary sizes of metadata are accepted.
  const std::string key64(64, 'k');
  // Exactly at both limits, against 65 and 513 in the refusals, so an off-by-one in either
  // direction is caught.
  const std::string value512(512, 'v');
  EXPECT_NO_THROW(parse(with(R"("metadata":{")" + key64 + R"(":")" + value512 + R"("})")));
}

// At most four breakpoints survive. When there are too many, the earliest explicit ones are
// dropped and the later ones, which cover longer prefixes, are kept.
TEST(ResponsesRequest, CacheFinisherCapsTheInputBreakpoints) {
  std::string parts;
  // Six marked parts, more than the cap. Each ends with a comma, so another part has to follow the
  // loop.
  for (int i = 0; i < 6; ++i) {
    parts += R"({"type":"input_text","text":"p)" + std::to_string(i) +
             R"(","prompt_cache_breakpoint":{"mode":"explicit"}},)";
  }
  // Deliberately unmarked: a breakpoint found here was placed by the finisher and not by the
  // client.
  parts += R"({"type":"input_text","text":"last"})";
  const std::string input = R"("input":[{"role":"user","content":[)" + parts + "]}]";
  // Turns each part into its evidence number, with 0 for no breakpoint, so that one vector shows
  // both which parts kept a marker and where it came from.
  const auto sources = [](const OpenAIResponsesRequest& r) {
    std::vector<int> out;
    for (const ContentPart& part : r.input_messages.at(0).content) {
      out.push_back(part.cache_breakpoint ? part.cache_breakpoint->evidence : 0);
    }
    return out;
  };
  // With no options the finisher adds a marker of its own on the last part, shown as 4. That takes
  // one of the four places, so the explicit markers on parts 3, 4 and 5 remain and those on 0, 1
  // and 2 go.
  EXPECT_EQ(sources(parse(with(input))), (std::vector<int>{0, 0, 0, 1, 1, 1, 4}));
  // Explicit mode adds no marker, so all four places go to the client's markers: parts 2 to 5 keep
  // theirs and the last part has none.
  EXPECT_EQ(sources(parse(with(input + R"(,"prompt_cache_options":{"mode":"explicit"})"))),
            (std::vector<int>{0, 0, 1, 1, 1, 1, 0}));
  // The same places as with no options, but the added marker has evidence 2 and not 4, so a
  // requested implicit mode can be told from the default.
  EXPECT_EQ(sources(parse(with(input + R"(,"prompt_cache_options":{"mode":"implicit"})"))),
            (std::vector<int>{0, 0, 0, 1, 1, 1, 2}));
  // The finisher works on input_messages in place and does not fill the engine request's own list.
  EXPECT_TRUE(parse(with(input)).request.messages.empty());
}

}  // namespace
}  // namespace drelix::serve
