/*
 * Checks how the body of a chat completion call is turned into an engine request, and which error
 * a client gets when that cannot be done. Two tables of refused bodies pin the message, parameter
 * and code of the error; bodies that break two rules at once also pin which check comes first. The
 * other tests start from bodies that pass, some of them with neutral values of otherwise
 * unsupported options, and look at the parsed fields. Bodies go through one parse helper, which
 * fixes the default output limit and the public model name that the results depend on.
 */
#include "serve/chat_request.h"

#include <gtest/gtest.h>

#include "serve/json_text.h"
#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::error_of;

// A minimal valid body with `extra` members spliced in front.
std::string body_with(const std::string& extra) {
  // The extra members need no trailing comma, as it is added here when there are some. The
  // required members are already present, so an error can be put down to the extra ones.
  return "{" + extra + (extra.empty() ? "" : ",") +
         R"("model":"m","messages":[{"role":"user","content":"hi"}]})";
}

// 256 is the output limit used when a client sets none, and public_id is the name reported when
// the body has no usable model. Text that is not JSON would fail in Json::parse, before the
// request parser sees it, so the tables hold well-formed JSON.
ChatCompletionRequest parse_chat(const std::string& text, const std::string& public_id = "pub") {
  return parse_chat_completion_request(Json::parse(text), 256, public_id);
}

// One refused body with the error it must give. Status and type are not stored because they are
// the same for each row.
struct RefusalCase {
  std::string body;  // whole body, or members spliced into a valid body when it starts with '"'
  const char* message;
  const char* param;  // "" = null
  const char* code;   // "" = null
};

// Spliced members start with the quote of their first key, while a whole body in the table starts
// with a brace, a bracket or a digit, so the first character tells the two apart. A body that is a
// bare JSON string cannot be expressed this way.
std::string whole(const RefusalCase& c) { return c.body[0] == '"' ? body_with(c.body) : c.body; }

// A wrong type and an unsupported value of the same option are kept apart: "store":"false" gives a
// type error without a code, while "store":true gives the code store_not_supported. A client can
// thus tell a malformed call from a feature that is not offered. Texts are compared exactly, so
// rewording an error in the parser means changing its row here.
TEST(ChatRequest, RefusalsAndErrors) {
  // One character past the 64 that a function name may have.
  const std::string long_name(65, 'a');
  // Some rows break several rules and so fix the order of checks. Bodies with logprobs, store or
  // tool_choice but no model must complain of the option, so options are checked before the model.
  // Store is reported ahead of repetition_penalty. Five numbers in stop give the count error, not
  // the type error. With mode 'required', an allowed tool that is not declared is reported before
  // the mode is refused. Integers must be written as such: 1.0 is refused for n and seed although
  // it equals 1. 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  const RefusalCase cases[] = {
      // Top level.
      {"[]", "request body must be a JSON object", "", ""},
      {"42", "request body must be a JSON object", "", ""},
      {R"({"logprobs":true})",
       "logprobs=true requires per-token log probabilities in the response, which Drelix does not provide",
       "logprobs", "logprobs_not_supported"},
      {R"({"store":true,"repetition_penalty":2})",
       "store=true requires a retrievable stored Chat Completion, which Drelix does not provide", "store",
       "store_not_supported"},
      {R"({"tool_choice":3,"messages":[1]})", "tool_choice must be a string or object", "tool_choice", ""},
      // Unsupported parameters, in table order.
      {R"("functions":{})", "functions must be an array", "functions", ""},
      {R"("functions":[{}])",
       "non-empty legacy functions require the legacy prompt and single-function-call response contract, "
       "which Drelix does not expose; use tools instead",
       "functions", "legacy_tools_not_supported"},
      {R"("function_call":"required")", "function_call must be 'none', 'auto', or a named function choice",
       "function_call", ""},
      {R"("function_call":{"name":"f"})",
       "a named legacy function_call requires forced tool invocation, which Drelix cannot guarantee",
       "function_call", "legacy_tools_not_supported"},
      {R"("function_call":1)", "function_call must be 'none', 'auto', or an object", "function_call", ""},
      {R"("logit_bias":[])", "logit_bias must be an object", "logit_bias", ""},
      {R"("logit_bias":{"1":"0"})", "logit_bias values must be numbers", "logit_bias", ""},
      {R"("logit_bias":{"1":0,"2":1})",
       "nonzero logit_bias requires per-token logit modification, which Drelix does not provide",
       "logit_bias", "logit_bias_not_supported"},
      {R"("logprobs":"yes")", "logprobs must be a boolean", "logprobs", ""},
      {R"("top_logprobs":-1)",
       "nonzero top_logprobs requires alternative-token probabilities in the response, which Drelix does not "
       "provide",
       "top_logprobs", "logprobs_not_supported"},
      {R"("top_logprobs":2.5)", "top_logprobs must be an integer", "top_logprobs", ""},
      {R"("response_format":"json")", "response_format must contain a string type", "response_format", ""},
      {R"("response_format":{})", "response_format must contain a string type", "response_format", ""},
      {R"("response_format":{"type":"json_schema"})",
       R"(this response_format requires constrained output, which Drelix cannot guarantee; only {"type":"text"} is available)",
       "response_format", "response_format_not_supported"},
      {R"("modalities":[])", "modalities must be a non-empty array", "modalities", ""},
      {R"("modalities":["text",1])", "modalities entries must be strings", "modalities", ""},
      {R"("modalities":["text","audio"])",
       "the requested output modality requires non-text generation, while Drelix produces text only",
       "modalities", "modality_not_supported"},
      {R"("web_search_options":{})",
       "web_search_options requests hosted web search and citations, which Drelix does not provide",
       "web_search_options", "web_search_not_supported"},
      {R"("moderation":false)",
       "moderation requests input/output moderation behavior, which Drelix does not provide", "moderation",
       "moderation_not_supported"},
      {R"("verbosity":"MEDIUM")", "verbosity must be 'low', 'medium', or 'high'", "verbosity", ""},
      {R"("verbosity":"high")",
       "verbosity='high' requires an output-length style constraint that Drelix cannot guarantee; the "
       "default 'medium' value is accepted",
       "verbosity", "verbosity_not_supported"},
      {R"("store":"false")", "store must be a boolean", "store", ""},
      {R"("grammar":"root ::= x")", "grammar requests constrained decoding, which Drelix does not provide",
       "grammar", "constrained_decoding_not_supported"},
      {R"("guided_json":{})", "guided_json requests constrained decoding, which Drelix does not provide",
       "guided_json", "constrained_decoding_not_supported"},
      {R"("guided_grammar":"")",
       "guided_grammar requests constrained decoding, which Drelix does not provide", "guided_grammar",
       "constrained_decoding_not_supported"},
      {R"("repetition_penalty":"1")", "repetition_penalty must be a number", "repetition_penalty", ""},
      {R"("repetition_penalty":1.1)",
       "a non-neutral repetition_penalty requires a sampler transform that Drelix does not provide; only "
       "repetition_penalty=1 is accepted",
       "repetition_penalty", "repetition_penalty_not_supported"},
      {R"("repetition_penalty":0)",
       "a non-neutral repetition_penalty requires a sampler transform that Drelix does not provide; only "
       "repetition_penalty=1 is accepted",
       "repetition_penalty", "repetition_penalty_not_supported"},
      {R"("mm_processor_kwargs":"x")", "mm_processor_kwargs must be an object", "mm_processor_kwargs", ""},
      {R"("mm_processor_kwargs":{"a":null,"b":1})",
       "mm_processor_kwargs contains a non-null preprocessing override that Drelix's fixed Vision frontend "
       "cannot apply",
       "mm_processor_kwargs", "mm_processor_kwargs_not_supported"},
      // Tools and tool_choice.
      {R"("tools":{})", "tools must be an array", "tools", ""},
      {R"("tools":["x"])", "tools entries must contain a string type", "tools", ""},
      {R"("tools":[{"type":"custom"}])",
       "tool type 'custom' requires a non-function output contract that Drelix does not provide", "tools",
       "tool_type_not_supported"},
      {R"("tools":[{"type":"function"}])", "function tools must contain a function object", "tools", ""},
      {R"("tools":[{"type":"function","function":{"name":5}}])", "function name must be a string", "tools",
       ""},
      {R"("tools":[{"type":"function","function":{"name":")" + long_name + R"("}}])",
       "function name must match [A-Za-z0-9_-]{1,64}", "tools", ""},
      {R"("tools":[{"type":"function","function":{"name":"a.b"}}])",
       "function name must match [A-Za-z0-9_-]{1,64}", "tools", ""},
      {R"("tools":[{"type":"function","function":{"name":"f","description":1}}])",
       "function description must be a string", "tools", ""},
      {R"("tools":[{"type":"function","function":{"name":"f","parameters":[]}}])",
       "function parameters must be a JSON object", "tools", ""},
      {R"("tools":[{"type":"function","function":{"name":"f","strict":"true"}}])",
       "function strict must be a boolean", "tools", ""},
      {R"("tools":[{"type":"function","function":{"name":"f","strict":true}}])",
       "strict=true requires generated function arguments to satisfy the declared JSON Schema, which Drelix "
       "cannot guarantee",
       "tools", "strict_tools_not_supported"},
      {R"("tool_choice":"required")",
       "tool_choice='required' requires at least one tool call, which Drelix cannot guarantee", "tool_choice",
       "tool_choice_not_supported"},
      {R"("tool_choice":"any")", "tool_choice must be 'auto', 'none', 'required', or a function choice",
       "tool_choice", ""},
      {R"("tool_choice":{})", "tool_choice objects must contain a string type", "tool_choice", ""},
      {R"("tool_choice":{"type":"function","function":{"name":"undeclared"}})",
       "tool_choice for function 'undeclared' requires that exact function to be called, which Drelix cannot "
       "guarantee",
       "tool_choice", "tool_choice_not_supported"},
      {R"("tool_choice":{"type":"function"})", "function tool_choice must contain a function object",
       "tool_choice", ""},
      {R"("tool_choice":{"type":"custom"})",
       "custom tool_choice requires custom tool output, which Drelix does not provide", "tool_choice",
       "tool_type_not_supported"},
      {R"("tool_choice":{"type":"web"})", "unsupported tool_choice type: web", "tool_choice", ""},
      {R"("tool_choice":{"type":"allowed_tools","allowed_tools":[]})",
       "tool_choice.allowed_tools must be an object", "tool_choice", ""},
      {R"("tool_choice":{"type":"allowed_tools","mode":"any","tools":[]})",
       "tool_choice.allowed_tools.mode must be 'auto' or 'required'", "tool_choice", ""},
      {R"("tool_choice":{"type":"allowed_tools","mode":"auto"})",
       "tool_choice.allowed_tools.tools must be an array", "tool_choice", ""},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[1]})",
       "allowed tool entries must contain a string type", "tool_choice", ""},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[{"type":"custom","name":"f"}]})",
       "allowed_tools can select only function tools because Drelix does not provide custom tool output",
       "tool_choice", "tool_type_not_supported"},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[{"type":"function","function":{"name":"f"}}]})",
       "function name must be a string", "tool_choice", ""},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"g"}]})",
       "allowed tool 'g' is not present in tools", "tool_choice", ""},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"required","tools":[{"type":"function","name":"g"}]})",
       "allowed tool 'g' is not present in tools", "tool_choice", ""},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"required","tools":[{"type":"function","name":"f"}]})",
       "tool_choice.allowed_tools mode='required' requires at least one tool call, which Drelix cannot "
       "guarantee",
       "tool_choice", "tool_choice_not_supported"},
      {R"("parallel_tool_calls":1)", "parallel_tool_calls must be a boolean", "parallel_tool_calls", ""},
      {R"("tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false)",
       "parallel_tool_calls=false requires the model to emit at most one tool call, which Drelix cannot "
       "guarantee while tools are enabled",
       "parallel_tool_calls", "parallel_tool_calls_not_supported"},
      // Model.
      {R"({"messages":[{"role":"user","content":"x"}]})", "missing required field: model", "model", ""},
      // Scalars.
      {R"("stop":5)", "stop must be a string or array of strings", "stop", ""},
      {R"("stop":[1,2,3,4,5])", "stop supports at most four strings", "stop", ""},
      {R"("stop":["a",1])", "stop entries must be strings", "stop", ""},
      {R"("stop":[""])", "stop strings must not be empty", "stop", ""},
      {R"("temperature":"1")", "temperature must be a number", "temperature", ""},
      {R"("seed":1.0)", "seed must be an integer", "seed", ""},
      {R"("top_k":5.0)", "top_k must be an integer", "top_k", ""},
      {R"("min_p":true)", "min_p must be a number", "min_p", ""},
      {R"("n":2)",
       "n requests multiple completions, while Drelix produces one completion per request; only n=1 is "
       "supported",
       "n", "n_not_supported"},
      {R"("n":1.0)", "n must be an integer", "n", ""},
      {R"("stream":1)", "stream must be a boolean", "stream", ""},
      {R"("stream_options":true)", "stream_options must be an object", "stream_options", ""},
      {R"("stream_options":{"include_obfuscation":1})", "include_obfuscation must be a boolean",
       "stream_options", ""},
      {R"("stream_options":{"include_usage":"yes"})", "include_usage must be a boolean", "include_usage", ""},
      {R"("timings_per_token":"x")", "timings_per_token must be a boolean", "timings_per_token", ""},
      {R"("return_progress":0)", "return_progress must be a boolean", "return_progress", ""},
      {R"("max_completion_tokens":-1)", "max_completion_tokens must be nonnegative", "max_completion_tokens",
       ""},
      {R"("max_completion_tokens":null,"max_tokens":-1)", "max_tokens must be nonnegative", "max_tokens", ""},
      {R"("max_tokens":2147483648)", "max_tokens is out of range", "max_tokens", ""},
      {R"("reasoning_effort":3)", "reasoning_effort must be a string or null", "reasoning_effort", ""},
      {R"("reasoning_effort":"Medium")",
       "reasoning_effort must be one of none, minimal, low, medium, high, xhigh, or max", "reasoning_effort",
       ""},
      {R"("enable_thinking":"yes")", "enable_thinking must be a boolean or null", "enable_thinking", ""},
      {R"("preserve_thinking":1)", "preserve_thinking must be a boolean or null", "preserve_thinking", ""},
      {R"("chat_template_kwargs":[])", "chat_template_kwargs must be an object", "chat_template_kwargs", ""},
      {R"("chat_template_kwargs":{"enable_thinking":"no"})", "enable_thinking must be a boolean or null",
       "enable_thinking", ""},
      {R"("enable_thinking":true,"chat_template_kwargs":{"enable_thinking":false})",
       "conflicting enable_thinking values", "enable_thinking", "conflicting_template_option"},
      {R"("prompt_cache_key":7)", "prompt_cache_key must be a string", "prompt_cache_key", ""},
  };
  for (const RefusalCase& c : cases) {
    const std::string text = whole(c);
    // Passing "pub" would hide the absent model, because the public id takes its place and the
    // body parses. The row about the model therefore gets an empty one. The std::string is needed
    // since == on two char pointers would compare addresses.
    const ApiError e = error_of([&] { parse_chat(text, c.param == std::string("model") ? "" : "pub"); });
    EXPECT_EQ(e.status, 400) << text;
    EXPECT_EQ(e.type, "invalid_request_error") << text;
    EXPECT_EQ(e.message, c.message) << text;
    EXPECT_EQ(e.param, c.param) << text;
    EXPECT_EQ(e.code, c.code) << text;
  }
}

// Covers errors inside the message list, down to content parts and tool calls. Whatever the depth,
// the parameter is messages, so the loop tests it as a constant and the rows do not store it. The
// message text has to say what was wrong, in some cases with the index of the message counted from
// 0.
TEST(ChatRequest, MessageRefusals) {
  struct Case {
    const char* messages;
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {"null", "messages must be a non-empty array", ""},
      {"[]", "messages must be a non-empty array", ""},
      {R"(["x"])", "message 0 must be an object with a string role", ""},
      {R"([{"role":"System","content":"x"}])", "unsupported role: System", "unsupported_role"},
      {R"([{"role":"user","name":1,"content":"x"}])", "message name must be a string", ""},
      {R"([{"role":"user","name":"bob","content":"x"}])",
       "a non-empty message name changes participant identity, which Drelix's chat template cannot represent",
       "message_name_not_supported"},
      {R"([{"role":"function","content":"x"}])", "function name must be a string", ""},
      {R"([{"role":"function","name":"a b","content":"x"}])", "function name must match [A-Za-z0-9_-]{1,64}",
       ""},
      {R"([{"role":"user","reasoning_content":"r","content":"x"}])",
       "reasoning_content is only valid on assistant messages", ""},
      {R"([{"role":"user","reasoning":1,"content":"x"}])", "reasoning must be a string", ""},
      {R"([{"role":"user","function_call":{},"content":"x"}])",
       "function_call is only valid on assistant messages", ""},
      {R"([{"role":"assistant","tool_call_id":"c"}])",
       "a non-empty tool_call_id is only valid on tool messages", ""},
      {R"([{"role":"user","tool_call_id":1,"content":"x"}])", "tool_call_id must be a string", ""},
      {R"([{"role":"user","tool_calls":[{}],"content":"x"}])",
       "non-empty tool_calls are only valid on assistant messages", ""},
      {R"([{"role":"user","tool_calls":{},"content":"x"}])", "tool_calls must be an array", ""},
      {R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":null}])",
       "message 2 must have content", ""},
      {R"([{"role":"tool","tool_call_id":1,"content":"x"}])",
       "tool messages must contain a string tool_call_id", ""},
      {R"([{"role":"tool","content":"x"}])", "tool messages must contain a string tool_call_id", ""},
      {R"([{"role":"tool","tool_call_id":"c","tool_calls":[1],"content":"x"}])",
       "tool messages cannot contain tool_calls", ""},
      {R"([{"role":"tool","tool_call_id":"c"}])", "tool messages must contain content", ""},
      {R"([{"role":"function","name":"f","tool_call_id":1,"content":"x"}])", "tool_call_id must be a string",
       ""},
      {R"([{"role":"assistant","audio":{}}])",
       "assistant audio history requires resolving a previous audio response, which Drelix cannot provide",
       "assistant_history_not_supported"},
      {R"([{"role":"assistant","tool_calls":{}}])", "assistant message 0 tool_calls must be an array", ""},
      {R"([{"role":"assistant","tool_calls":[{"type":"function"}]}])",
       "tool_calls entries must contain a string id", ""},
      {R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}])",
       "only function tool_calls are supported", "tool_type_not_supported"},
      {R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function"}]}])",
       "tool_calls entries must contain a function object", ""},
      {R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"arguments":{}}}]}])",
       "function tool_calls must contain string arguments", ""},
      {R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"a.b","arguments":"{}"}}]}])",
       "function name must match [A-Za-z0-9_-]{1,64}", ""},
      {R"([{"role":"assistant","function_call":"f"}])", "assistant message 0 function_call must be an object",
       ""},
      {R"([{"role":"assistant","function_call":{"name":"f"}}])",
       "assistant function_call must contain string arguments", ""},
      {R"([{"role":"assistant","reasoning":5}])", "assistant message 0 reasoning must be a string", ""},
      {R"([{"role":"assistant","reasoning":"a","reasoning_content":"b"}])",
       "conflicting assistant reasoning and reasoning_content values", "conflicting_template_option"},
      {R"([{"role":"assistant","refusal":1}])", "assistant refusal must be a string", ""},
      // Content.
      {R"([{"role":"user","content":{}}])", "message 0 content must be a string or array", ""},
      {R"([{"role":"user","content":[{"text":"x"}]}])", "message content parts must contain a string type",
       ""},
      {R"([{"role":"user","content":[{"type":"text"}]}])", "text content part must contain a string text",
       ""},
      {R"([{"role":"user","content":[{"type":"input_text","text":"x"}]}])",
       "content type 'input_text' is not supported", "modality_not_supported"},
      {R"([{"role":"user","content":[{"type":"refusal","refusal":"no"}]}])",
       "refusal content is only valid on assistant messages", ""},
      {R"([{"role":"assistant","content":[{"type":"refusal"}]}])",
       "refusal content part must contain a string refusal", ""},
      {R"([{"role":"system","content":[{"type":"image_url","image_url":"https://x"}]}])",
       "image_url is only supported on user or tool messages", "modality_not_supported"},
      {R"([{"role":"assistant","content":[{"type":"image_url","image_url":"https://x"}]}])",
       "image_url is only supported on user or tool messages", "modality_not_supported"},
      {R"([{"role":"tool","tool_call_id":"","content":[{"type":"video_url","video_url":"https://x"}]}])",
       "video_url is only supported on user messages", "modality_not_supported"},
      {R"([{"role":"user","content":[{"type":"image_url"}]}])",
       "image_url content part must contain image_url", ""},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":null}]}])",
       "image_url must be a URL string or object", ""},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":""}}]}])",
       "image_url URL must not be empty", ""},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{}}]}])",
       "image_url must contain a string url", ""},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"","detail":"low"}}]}])",
       "image_url.detail='low' requests an explicit preprocessing profile that Drelix's fixed Vision "
       "frontend cannot apply; use 'auto'",
       "image_detail_not_supported"},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"x","detail":1}}]}])",
       "image_url.detail must be a string", ""},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":"HTTPS://x"}]}])",
       "image_url must use HTTP(S) or a data URI", ""},
      {R"([{"role":"user","content":[{"type":"video_url","video_url":"ftp://x"}]}])",
       "video_url must use HTTP(S) or a data URI", ""},
      {R"([{"role":"user","content":[{"type":"text","text":"x","prompt_cache_breakpoint":{"mode":"implicit"}}]}])",
       "prompt_cache_breakpoint must be {mode:'explicit'}", "invalid_cache_breakpoint"},
  };
  for (const Case& c : cases) {
    // A valid model is supplied for each row, which leaves the messages as the sole source of an
    // error.
    const std::string text = std::string(R"({"model":"m","messages":)") + c.messages + "}";
    const ApiError e = error_of([&] { parse_chat(text); });
    EXPECT_EQ(e.message, c.message) << text;
    EXPECT_EQ(e.param, "messages") << text;
    EXPECT_EQ(e.code, c.code) << text;
  }
  // Leaving messages out is reported differently from messages set to null, the first row above:
  // null counts as present but not as an array.
  EXPECT_EQ(error_of([] { parse_chat(R"({"model":"m"})"); }).message, "missing required field: messages");
}

// Counterpart of the refusals: an option that is not supported still passes when its value asks
// for nothing, so clients may send such options with their neutral values.
TEST(ChatRequest, AcceptedForms) {
  // Zero bias passes in its integer, float and negative-zero form, 1.0 equals the neutral
  // repetition_penalty of 1, and null passes for options that are refused with a value.
  // parallel_tool_calls false is accepted with a tool declared because tool_choice none disables
  // tools; the same pair without that choice is refused above. Giving enable_thinking twice is no
  // conflict as long as both values agree. The parser also takes temperature 5 and a numeric
  // service_tier without complaint.
  const std::string accepted[] = {
      body_with(
          R"("functions":[],"function_call":"auto","logit_bias":{"1":0,"2":0.0,"3":-0.0},"logprobs":false,"top_logprobs":0)"),
      body_with(
          R"("response_format":{"type":"text"},"modalities":["text"],"verbosity":"medium","store":false,"grammar":"")"),
      body_with(
          R"("web_search_options":null,"moderation":null,"repetition_penalty":1.0,"mm_processor_kwargs":{"a":null})"),
      body_with(
          R"("n":1,"metadata":{"x":[1]},"service_tier":5,"temperature":5,"stream_options":{"include_usage":true})"),
      body_with(
          R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"none","parallel_tool_calls":false)"),
      body_with(
          R"("reasoning_effort":null,"enable_thinking":true,"chat_template_kwargs":{"enable_thinking":true})"),
  };
  for (const auto& text : accepted) EXPECT_NO_THROW(parse_chat(text)) << text;
}

TEST(ChatRequest, Fields) {
  // One large body feeds the checks below and holds several overlapping members: two output
  // limits, a tool allowed twice, a legacy function_call next to tool_calls. Tools, messages and
  // calls are looked up by position afterwards, so adding or moving an entry here shifts the
  // indices used below.
  const ChatCompletionRequest r = parse_chat(R"({
    "model": 42,
    "tools": [{"type":"function","function":{"name":"a"}},
              {"type":"function","function":{"name":"b","description":"d","parameters":{"required":["x"],"type":"object"},"strict":false}},
              {"type":"function","function":{"name":"c"}}],
    "tool_choice": {"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"c"},{"type":"function","name":"b"},{"type":"function","name":"c"}]},
    "messages": [
      {"role":"system","content":"s"},
      {"role":"user","name":"","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"https://x/a.png","detail":"auto"}},{"type":"video_url","video_url":{"url":"data:video/mp4;base64,AAAA","detail":"high"}}]},
      {"role":"assistant","content":"ok","refusal":"nope","reasoning":"","reasoning_content":"think","tool_call_id":"",
       "function_call":{"name":"legacy","arguments":"{}"},
       "tool_calls":[{"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},{"id":"c2","type":"function","function":{"name":"b","arguments":"not json"}}]},
      {"role":"tool","tool_call_id":"","name":"anything","content":[{"type":"image_url","image_url":"data:"}]},
      {"role":"function","name":"fn","content":"out"}
    ],
    "stop": [], "seed": -1, "top_k": 5, "max_completion_tokens": 10, "max_tokens": "ignored",
    "stream": true, "timings_per_token": true, "reasoning_effort": "high",
    "preserve_thinking": false, "chat_template_kwargs": {"foo": 1, "enable_thinking": false, "é": "ü"}
  })");
  // A model that is not a string is no error: 42 is replaced by the public id.
  EXPECT_EQ(r.model, "pub");
  EXPECT_TRUE(r.stream);
  EXPECT_FALSE(r.include_usage);
  EXPECT_TRUE(r.timings_per_token);
  EXPECT_FALSE(r.return_progress);
  EXPECT_TRUE(r.max_output_tokens_from_client);
  const GenerationRequest& q = r.request;
  // max_completion_tokens wins over max_tokens, and the string in max_tokens raises no error
  // because the first limit has already settled the matter.
  EXPECT_EQ(q.max_output_tokens, 10u);
  // The allowed list c, b, c acts as a filter on the declared tools a, b, c: a is dropped, the
  // repeated c counts once, and the result b, c keeps the order of declaration, not that of the
  // list.
  ASSERT_EQ(q.tools.size(), 2u);
  EXPECT_EQ(q.tools[0].name, "b");
  // Parameters are kept as JSON text with their keys in the client's order, so required stays
  // ahead of type.
  EXPECT_EQ(q.tools[0].parameters, R"({"required":["x"],"type":"object"})");
  // Tool c declares no parameters and gets the schema of an object without properties.
  EXPECT_EQ(q.tools[1].parameters, R"({"type":"object","properties":{}})");
  EXPECT_EQ(q.tool_choice, ToolChoice::Auto);
  EXPECT_TRUE(q.stop.empty());
  EXPECT_TRUE(q.stop_in_reasoning);
  // A negative seed is converted to 64 unsigned bits instead of being refused, so -1 becomes 2^64
  // - 1, the value with each bit set.
  EXPECT_EQ(q.sampling.seed, ~std::uint64_t{0});
  EXPECT_EQ(q.sampling.top_k, 5);
  EXPECT_EQ(q.reasoning_effort, ReasoningEffort::High);
  // Given just inside chat_template_kwargs, yet lifted into a field of its own; preserve_thinking
  // on the next line comes from the top level.
  EXPECT_EQ(q.enable_thinking, false);
  EXPECT_EQ(q.preserve_thinking, false);
  EXPECT_EQ(q.chat_template_kwargs, "{\"foo\":1,\"enable_thinking\":false,\"\xc3\xa9\":\"\xc3\xbc\"}");
  EXPECT_FALSE(q.automatic_cache_markers);

  // Sizes that guard an index are asserted rather than expected, because the test must stop before
  // it reads past the end of a shorter vector.
  ASSERT_EQ(q.messages.size(), 5u);
  const auto& user = q.messages[1];
  ASSERT_EQ(user.content.size(), 3u);
  EXPECT_EQ(user.content[1].kind, ContentKind::Image);
  // The source kind follows from the start of the URL: https gives kUrl, and data: gives kDataUri
  // for the video below. The video passes with detail high, although an image with an explicit
  // detail of low is refused in the table above.
  EXPECT_EQ(user.content[1].source.kind, MediaSource::kUrl);
  EXPECT_EQ(user.content[1].source.location, "https://x/a.png");
  EXPECT_EQ(user.content[2].kind, ContentKind::Video);
  EXPECT_EQ(user.content[2].source.kind, MediaSource::kDataUri);
  EXPECT_EQ(user.content[2].type_label, "video_url");

  const auto& assistant = q.messages[2];
  EXPECT_EQ(assistant.role, MessageRole::Assistant);
  // An empty reasoning does not clash with reasoning_content; two differing texts, such as a and b
  // in the refusal table, do.
  EXPECT_EQ(assistant.reasoning, "think");
  // The legacy function_call is turned into a tool call and put ahead of the two listed ones, 1 +
  // 2 = 3. It comes without an id, so its id is empty, and c1 and c2 move to positions 1 and 2.
  ASSERT_EQ(assistant.tool_calls.size(), 3u);
  EXPECT_EQ(assistant.tool_calls[0].id, "");
  EXPECT_EQ(assistant.tool_calls[0].name, "legacy");
  // Arguments in the history are passed on as text and need not be valid JSON; they just have to
  // be a string.
  EXPECT_EQ(assistant.tool_calls[2].arguments, "not json");
  // The refusal member beside the content is appended as a second part, and its label is what
  // tells it from ordinary text.
  ASSERT_EQ(assistant.content.size(), 2u);
  EXPECT_EQ(assistant.content[0].text, "ok");
  EXPECT_EQ(assistant.content[1].type_label, "refusal");
  EXPECT_EQ(assistant.content[1].text, "nope");
  // The automatic breakpoint sits on the last message with content.
  EXPECT_FALSE(assistant.cache_breakpoint);

  EXPECT_EQ(q.messages[3].role, MessageRole::Tool);
  EXPECT_EQ(q.messages[3].content[0].kind, ContentKind::Image);
  // The function role is mapped to Tool; as that message sent no tool_call_id, the field is left
  // empty and no error is raised.
  EXPECT_EQ(q.messages[4].role, MessageRole::Tool);
  EXPECT_EQ(q.messages[4].tool_call_id, "");
  // The breakpoint belongs to a content part, here the one made from the string "out" in the last
  // message, whose index is 4.
  EXPECT_EQ(q.messages[4].content[0].cache_breakpoint, (CacheBreakpoint{0, 4, 0}));
}

// Short bodies for rules about null, zero and defaults, which the large body cannot show because
// it sets those members to other values.
TEST(ChatRequest, SmallRules) {
  // A null max_completion_tokens counts as not given, so max_tokens is used. Its 0 is a real limit
  // set by the client, not a request for the default of 256.
  auto p = parse_chat(body_with(R"("max_completion_tokens":null,"max_tokens":0,"stop":"END")"));
  EXPECT_EQ(p.request.max_output_tokens, 0u);
  EXPECT_TRUE(p.max_output_tokens_from_client);
  EXPECT_EQ(p.request.stop, std::vector<std::string>{"END"});
  p = parse_chat(R"({"model":"","messages":[{"role":"user","content":"x"}]})", "pub");
  EXPECT_EQ(p.model, "pub");
  p = parse_chat(body_with(""));
  EXPECT_EQ(p.model, "m");
  // With no limit in the body the value comes from the 256 in parse_chat, and the flag below tells
  // this case from a client that chose 256 itself.
  EXPECT_EQ(p.request.max_output_tokens, 256u);
  EXPECT_FALSE(p.max_output_tokens_from_client);
  // The large body in the Fields test gives true for this flag, so it follows from the request and
  // is not a constant.
  EXPECT_FALSE(p.request.stop_in_reasoning);
  // Content as an empty array is accepted and adds no part; the empty string is one part.
  p = parse_chat(R"({"messages":[{"role":"user","content":[]},{"role":"user","content":""}]})");
  // This body has no model at all and still parses, because parse_chat supplies a public id to
  // take its place.
  EXPECT_TRUE(p.request.messages[0].content.empty());
  ASSERT_EQ(p.request.messages[1].content.size(), 1u);
  EXPECT_EQ(p.request.messages[1].content[0].text, "");
  // Allowed tools in the flat form with an empty list leave no tools.
  p = parse_chat(body_with(
      R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[]},"parallel_tool_calls":false)"));
  // With a tool still enabled, parallel_tool_calls false would be refused. This body passes
  // because the filter has emptied the list before that check.
  EXPECT_TRUE(p.request.tools.empty());
}

}  // namespace
}  // namespace drelix::serve
