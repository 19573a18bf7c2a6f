/*
 * Checks the two parsers that turn Anthropic-style JSON bodies into a GenerationRequest, one for
 * message generation and one for token counting. Refusals are table driven: small string builders
 * assemble a body, expect_refusals runs the chosen parser on it, and the resulting ApiError is
 * compared field by field with the row. Accepted bodies go through a wrapper with a fixed default
 * token limit, and the tests then inspect the request that comes back. The tests share no mutable
 * state, so they can run in any order; what couples them is the exact wording of the error
 * messages.
 */
#include "serve/anthropic_request.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::error_of;

// The smallest valid user turn, used as the default conversation by body(). A plain raw literal
// ends at the first closing parenthesis followed by a quote, so JSON text written this way cannot
// contain that pair of characters.
const std::string kUser = R"({"role":"user","content":"hi"})";

// A valid body with `extra` members first; `messages` replaces the default.
std::string body(const std::string& extra, const std::string& messages = "[" + kUser + "]") {
  // The comma is added only when there are extra members, since "{," would not be valid JSON. With
  // extra set to "top_k":21 the result starts {"top_k":21,"model":"m","max_tokens":2000. The
  // caller passes bare members, without braces or a trailing comma. The limit of 2000 also matters
  // to the thinking rows: a budget of 1024 fits below it, so those rows fail for their own reason.
  return "{" + extra + (extra.empty() ? "" : ",") + R"("model":"m","max_tokens":2000,"messages":)" +
         messages + "}";
}

// Runs the generation parser on text that has to be well-formed JSON already, because Json::parse
// runs first. A body that sets max_tokens, as those from body() do, keeps its own value.
AnthropicMessagesRequest parse(const std::string& text) {
  // 4096 is the limit used when max_tokens is null; the last check in MergingAndEdges depends on
  // this number.
  return parse_anthropic_messages_request(Json::parse(text), 4096);
}

// One expected refusal. The members are filled by position in the tables, so changing their order
// would silently swap expectations that share a type.
struct Case {
  // Complete JSON text of the request. It is also printed with each failed check, which is how a
  // failing row is found in a long table.
  std::string body;
  // Compared in full, so rewording an error in the parser means changing the row as well.
  const char* message;
  // The request member the error points at, sometimes dotted as in output_config.effort. It is
  // empty when the body as a whole is at fault, as with "[]".
  const char* param;
  // Finer error code. An empty string expects the parser to leave the code empty, so adding a code
  // to an existing refusal breaks its row.
  const char* code;
};

// Runs each row through one of the two parsers and compares the whole error. Status and type are
// fixed here rather than stored in the rows, so a refusal with any other status cannot be listed
// in these tables. count_route selects the token counting parser for the entire table, not for
// single rows.
void expect_refusals(const std::vector<Case>& cases, bool count_route = false) {
  for (const Case& c : cases) {
    // Parsed outside the lambda, so a typo in a row's JSON surfaces as a parse failure and is not
    // taken for a refusal by the request parser.
    const Json json = Json::parse(c.body);
    // The parsed request is discarded because only the error matters here. The lambda captures by
    // reference, which is fine since it is used within this iteration.
    const ApiError e = error_of([&] {
      if (count_route) {
        parse_anthropic_count_tokens_request(json);
      } else {
        parse_anthropic_messages_request(json, 4096);
      }
    });
    // EXPECT rather than ASSERT lets the remaining fields and rows be checked after a mismatch, so
    // one run shows all the rows that changed.
    EXPECT_EQ(e.status, 400) << c.body;
    EXPECT_EQ(e.type, "invalid_request_error") << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.param, c.param) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
  }
}

// Covers members outside the conversation. Several rows sit on a boundary: a thinking budget of
// 1023 is one below the minimum, and a budget of 1024 with max_tokens 1024 fails because the
// budget must be strictly smaller. 4294967296 is 2^32, one more than 32 unsigned bits can hold,
// and 1.0 is refused because a JSON float does not count as an integer. A tool name of 129
// characters is one over the limit, and top_k 21 is one above its range.
TEST(AnthropicRequest, TopLevelRefusals) {
  // The smallest custom tool the parser accepts: a name and an object as its schema. Rows splice
  // it in so that the tools array is valid and the refusal must come from tool_choice, or from the
  // second copy in the duplicate name row.
  const std::string tool = R"({"name":"f","input_schema":{}})";
  // Many rows also pin the order of checks, because only the first error is reported.
  // {"model":"m","stream":"yes"} has no messages, yet stream is blamed, so that check must run
  // before the one for messages. A disabled thinking block with display "full" is refused for the
  // value, while "summarized" is refused for being disabled, so the value is checked first. A
  // tool_choice of type "required" without tools is refused for its type, whereas "any" without
  // tools is refused for the lack of tools.
  expect_refusals({
      {"[]", "request body must be a JSON object", "", ""},
      {R"({"model":"","messages":[]})", "missing required field: model", "model", ""},
      {R"({"model":null})", "missing required field: model", "model", ""},
      {R"({"model":3})", "missing required field: model", "model", ""},
      {R"({"messages":[]})", "missing required field: model", "model", ""},
      {R"({"model":"m","stream":"yes"})", "stream must be a boolean", "stream", ""},
      {R"({"model":"m","max_tokens":0})",
       "max_tokens=0 requires a completed cache prewarm lifecycle that Drelix does not provide", "max_tokens",
       "cache_prewarm_not_supported"},
      {R"({"model":"m","max_tokens":-1})", "max_tokens must be positive", "max_tokens", ""},
      {R"({"model":"m","max_tokens":1.0})", "max_tokens must be an integer", "max_tokens", ""},
      {R"({"model":"m","max_tokens":4294967296})", "max_tokens is out of range", "max_tokens", ""},
      {R"({"model":"m","max_tokens":1024,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"x"}]})",
       "thinking.budget_tokens must be less than max_tokens", "thinking", ""},
      {body(R"("thinking":{"type":"enabled","budget_tokens":1023})"),
       "thinking.budget_tokens must be an integer of at least 1024", "thinking", ""},
      {body(R"("thinking":{"type":"enabled"})"), "thinking.budget_tokens must be an integer of at least 1024",
       "thinking", ""},
      {body(R"("thinking":{"type":"enabled","budget_tokens":"x"})"), "budget_tokens must be an integer",
       "budget_tokens", ""},
      {body(R"("thinking":"on")"), "thinking must be an object with a string type", "thinking", ""},
      {body(R"("thinking":{"type":"on"})"), "thinking.type must be 'disabled', 'adaptive', or 'enabled'",
       "thinking", ""},
      {body(R"("thinking":{"type":"disabled","display":"summarized"})"),
       "thinking.display is valid only when thinking is adaptive or enabled", "thinking", ""},
      {body(R"("thinking":{"type":"disabled","display":"full"})"),
       "thinking.display must be 'summarized' or 'omitted'", "thinking", ""},
      {body(R"("thinking":{"type":"adaptive","display":"omitted"})"),
       "thinking.display='omitted' requires encrypted hidden-reasoning restore semantics that Drelix does "
       "not provide",
       "thinking", "thinking_display_not_supported"},
      {body(R"("output_config":[])"), "output_config must be an object", "output_config", ""},
      {body(R"("output_config":{"format":{"type":"json_schema"}})"),
       "output_config.format requires constrained decoding, which Drelix does not provide",
       "output_config.format", "output_config_format_not_supported"},
      {body(R"("output_config":{"effort":1})"), "output_config.effort must be a string",
       "output_config.effort", ""},
      {body(R"("output_config":{"effort":"High"})"), "output_config.effort is not a recognized effort value",
       "output_config.effort", ""},
      {body(R"("container":"")"),
       "container requires an external execution environment that Drelix does not provide", "container",
       "container_not_supported"},
      {body(R"("container":{})"),
       "container requires an external execution environment that Drelix does not provide", "container",
       "container_not_supported"},
      {body(R"("chat_template_kwargs":"x")"), "chat_template_kwargs must be an object",
       "chat_template_kwargs", ""},
      {body(R"("preserve_thinking":"x")"), "preserve_thinking must be a boolean", "preserve_thinking", ""},
      {body(R"("stop_sequences":"END")"), "stop_sequences must be an array of strings", "stop_sequences", ""},
      {body(R"("stop_sequences":["a",""])"), "stop_sequences entries must be non-empty strings",
       "stop_sequences", ""},
      {body(R"("temperature":true)"), "temperature must be a number", "temperature", ""},
      {body(R"("temperature":1.5)"), "temperature must be in [0,1]", "temperature", ""},
      {body(R"("top_p":-0.5)"), "top_p must be in [0,1]", "top_p", ""},
      {body(R"("top_k":21)"), "top_k must be in [0,20]", "top_k", ""},
      {body(R"("top_k":-1)"), "top_k must be in [0,20]", "top_k", ""},
      // Tools and tool_choice.
      {body(R"("tool_choice":{"type":"any"})"), "tool_choice requires tools", "tool_choice", ""},
      {body(R"("tool_choice":{"type":"any"},"tools":[)" + tool + "]"),
       "tool_choice.type='any' requires at least one tool call, which Drelix cannot guarantee", "tool_choice",
       "tool_choice_not_supported"},
      {body(R"("tool_choice":{"type":"tool","name":"f"},"tools":[)" + tool + "]"),
       "tool_choice.type='tool' requires that exact tool to be called, which Drelix cannot guarantee",
       "tool_choice", "tool_choice_not_supported"},
      {body(R"("tool_choice":{"type":"tool","name":"g"},"tools":[)" + tool + "]"),
       "tool_choice references unknown tool: g", "tool_choice", ""},
      {body(R"("tool_choice":{"type":"tool"})"), "tool name must be a string", "tool_choice", ""},
      {body(R"("tool_choice":"auto")"), "tool_choice must be an object with a string type", "tool_choice",
       ""},
      {body(R"("tool_choice":{"type":"required"})"), "unsupported tool_choice type: required", "tool_choice",
       ""},
      {body(R"("tool_choice":{"type":"auto","disable_parallel_tool_use":1})"),
       "disable_parallel_tool_use must be a boolean", "disable_parallel_tool_use", ""},
      {body(R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true},"tools":[)" + tool + "]"),
       "disable_parallel_tool_use=true requires at most one tool call, which Drelix cannot guarantee",
       "tool_choice", "parallel_tool_use_not_supported"},
      {body(R"("tools":{})"), "tools must be an array", "tools", ""},
      {body(R"("tools":[1])"), "tools entries must be objects", "tools", ""},
      {body(R"("tools":[{"type":1}])"), "tool type must be a string or null", "tools", ""},
      {body(R"("tools":[{"name":"f"}])"), "tool input_schema must be a JSON object", "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":[]}])"), "tool input_schema must be a JSON object",
       "tools", ""},
      {body(R"("tools":[{"name":"a.b","input_schema":{}}])"), "tool name must match [A-Za-z0-9_-]{1,128}",
       "tools", ""},
      {body(R"("tools":[{"name":")" + std::string(129, 'a') + R"(","input_schema":{}}])"),
       "tool name must match [A-Za-z0-9_-]{1,128}", "tools", ""},
      {body(R"("tools":[)" + tool + "," + tool + "]"), "duplicate tool name: f", "tools", ""},
      {body(R"("tools":[{"name":"f","description":1,"input_schema":{}}])"),
       "tool description must be a string", "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":{},"input_examples":{}}])"),
       "tool input_examples must be an array", "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":{},"cache_control":{"type":"persistent"}}])"),
       "cache_control.type must be 'ephemeral'", "tools", "invalid_cache_control"},
      {body(R"("tools":[{"name":"f","input_schema":{},"strict":"no"}])"), "tool strict must be a boolean",
       "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":{},"defer_loading":1}])"),
       "tool defer_loading must be a boolean", "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":{},"eager_input_streaming":1}])"),
       "tool eager_input_streaming must be a boolean", "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":{},"allowed_callers":"direct"}])"),
       "tool allowed_callers must be an array", "tools", ""},
      {body(R"("tools":[{"name":"f","input_schema":{},"allowed_callers":[1]}])"),
       "tool allowed_callers entries must be strings", "tools", ""},
      {body(R"("tools":[{"type":"toolset","name":"t"}])"),
       "Anthropic toolsets require a tool loader that Drelix does not provide", "tools",
       "toolsets_not_supported"},
      {body(R"("tools":[{"type":"web_search_20250305","name":"web_search"}])"),
       "Anthropic-provided tool type 'web_search_20250305' requires its predefined prompt schema or server "
       "executor, which Drelix does not provide",
       "tools", "anthropic_tools_not_supported"},
      {body(R"("tools":[{"name":"f","input_schema":{},"strict":true}])"),
       "strict=true requires generated tool input to satisfy the declared JSON Schema, which Drelix cannot "
       "guarantee",
       "tools", "strict_tools_not_supported"},
      {body(R"("tools":[{"name":"f","input_schema":{},"defer_loading":true}])"),
       "defer_loading=true requires a deferred tool loader that Drelix does not provide", "tools",
       "deferred_tools_not_supported"},
      {body(R"("tools":[{"name":"f","input_schema":{},"allowed_callers":[]}])"),
       "tool allowed_callers excludes direct model calls, and Drelix provides no alternate caller", "tools",
       "tool_caller_not_supported"},
      {body(R"("tools":[{"name":"f","input_schema":{},"allowed_callers":["code_execution"]}])"),
       "tool allowed_callers excludes direct model calls, and Drelix provides no alternate caller", "tools",
       "tool_caller_not_supported"},
  });
}

// Covers the messages array and the system prompt: block shapes, turn order, final assistant
// turns, and the pairing of tool calls with their results. Bad system content is reported against
// "system" when it comes from the top-level member and against "messages" when it comes from a
// turn with the system role, with the same message text.
TEST(AnthropicRequest, ConversationRefusals) {
  // Takes the whole messages value, not just an array, so rows can pass "null" or "{}" to test the
  // wrong type.
  const auto m = [](const std::string& messages) { return body("", messages); };
  // Wraps one content value in a single user turn. The argument is inserted as raw JSON, so it
  // needs its own brackets.
  const auto user = [](const std::string& blocks) { return R"([{"role":"user","content":)" + blocks + "}]"; };
  // Builds the shortest history in which a tool result can answer a call: a question, an assistant
  // turn and a user turn. Both arguments are raw JSON values, which is why the plain text reply is
  // passed with its quotes included.
  const auto assistant_then_user = [](const std::string& assistant, const std::string& user_blocks) {
    return R"([{"role":"user","content":"q"},{"role":"assistant","content":)" + assistant +
           R"(},{"role":"user","content":)" + user_blocks + "}]";
  };
  // A call and its matching result share the id "a". Rows combine them in wrong orders or numbers,
  // so each piece has to be valid alone; otherwise a block shape error would hide the pairing
  // error.
  const std::string use_a = R"({"type":"tool_use","id":"a","name":"f","input":{}})";
  const std::string result_a = R"({"type":"tool_result","tool_use_id":"a","content":"r"})";
  // Block errors win over errors about the final turn: an image in a last assistant turn is
  // reported as an unsupported block, not as a bad prefill. In pairing, answering call "a" with
  // only a result for "b" reports the unknown "b", not the unanswered "a". When two user turns in
  // a row both carry result "a", the second counts as a duplicate, because consecutive user turns
  // are joined before pairing is checked.
  expect_refusals({
      {R"({"model":"m"})", "missing required field: messages", "messages", ""},
      {m("null"), "messages must be a non-empty array", "messages", ""},
      {m("{}"), "messages must be a non-empty array", "messages", ""},
      {m("[1]"), "each message must be an object with a string role", "messages", ""},
      {m(R"([{"role":"developer","content":"x"}])"), "message role must be 'user', 'assistant', or 'system'",
       "messages", "unsupported_role"},
      {m(R"([{"role":"user","content":null}])"), "each message must contain content", "messages", ""},
      {m(R"([{"role":"system","content":"s"},{"role":"user","content":"x"}])"),
       "system messages must follow a user message and be final or precede an assistant message", "messages",
       "invalid_message_order"},
      {m(R"([{"role":"user","content":"x"},{"role":"system","content":"s"},{"role":"user","content":"y"}])"),
       "system messages must follow a user message and be final or precede an assistant message", "messages",
       "invalid_message_order"},
      {m(R"([{"role":"assistant","content":"x"},{"role":"system","content":"s"}])"),
       "system messages must follow a user message and be final or precede an assistant message", "messages",
       "invalid_message_order"},
      {m(R"([{"role":"user","content":5}])"), "message content must be a string or an array", "messages", ""},
      {m(user("[1]")), "content blocks must be objects with a string 'type'", "messages", ""},
      {m(user(R"([{"type":"text"}])")), "text block must contain a string 'text'", "messages", ""},
      {m(user(R"([{"type":"document"}])")),
       "document blocks require document and citation semantics that Drelix does not provide", "messages",
       "documents_not_supported"},
      {m(user(R"([{"type":"search_result"}])")),
       "search_result blocks require source and citation semantics that Drelix does not provide", "messages",
       "search_results_not_supported"},
      {m(user(R"([{"type":"container_upload"}])")),
       "server tool result blocks require an executor that Drelix does not provide", "messages",
       "server_tools_not_supported"},
      {m(user(R"([{"type":"web_search_tool_result"}])")),
       "server tool result blocks require an executor that Drelix does not provide", "messages",
       "server_tools_not_supported"},
      {m(user(R"([{"type":"video"}])")), "unsupported user content block: video", "messages",
       "content_block_not_supported"},
      {m(user(R"([{"type":"text","text":"x","cache_control":[]}])")), "cache_control must be an object",
       "messages", "invalid_cache_control"},
      {m(user(R"([{"type":"text","text":"x","cache_control":{"type":"ephemeral","ttl":"2h"}}])")),
       "cache_control.ttl must be '5m' or '1h'", "messages", "invalid_cache_control"},
      {m(user(R"([{"type":"image"}])")), "image block must contain a source object", "messages", ""},
      {m(user(R"([{"type":"image","source":{}}])")), "image source must contain a string 'type'", "messages",
       ""},
      {m(user(R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}}])")),
       "base64 image data must not be empty", "messages", ""},
      {m(user(R"([{"type":"image","source":{"type":"base64","data":"AA"}}])")),
       "base64 image source must contain a string 'media_type'", "messages", ""},
      {m(user(R"([{"type":"image","source":{"type":"url","url":"HTTP://x"}}])")),
       "image URL must use HTTP(S)", "messages", ""},
      {m(user(R"([{"type":"image","source":{"type":"file","file_id":"f"}}])")),
       "image file sources require an Anthropic Files API, which Drelix does not provide", "messages",
       "files_not_supported"},
      {m(user(R"([{"type":"image","source":{"type":"s3"}}])")), "unsupported image source type: s3",
       "messages", ""},
      {m(user(R"([{"type":"image","source":{"type":"url","url":"https://x"},"transformations":1}])")),
       "image transformations must be an object", "messages", ""},
      {m(user(
           R"([{"type":"image","source":{"type":"url","url":"https://x"},"transformations":{"oversized_image":"crop"}}])")),
       "transformations.oversized_image must be 'downsize' or 'error'", "messages", ""},
      {m(user(R"([{"type":"tool_result","tool_use_id":""}])")),
       "tool_result block tool_use_id must be a non-empty string", "messages", "invalid_tool_history"},
      {m(user(R"([{"type":"tool_result","tool_use_id":"a","content":5}])")),
       "tool_result content must be a string or array", "messages", ""},
      {m(user(R"([{"type":"tool_result","tool_use_id":"a","content":[{"type":"document"}]}])")),
       "unsupported tool_result content block: document", "messages", "content_block_not_supported"},
      {m(user(R"([{"type":"tool_result","tool_use_id":"a","is_error":"yes"}])")),
       "tool_result.is_error must be a boolean", "messages", ""},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"thinking","thinking":"t","cache_control":{"type":"ephemeral"}}]}])"),
       "cache_control is not valid on thinking blocks", "messages", "invalid_cache_control"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"redacted_thinking","data":"x","cache_control":{"type":"ephemeral"}}]}])"),
       "cache_control is not valid on redacted_thinking blocks", "messages", "invalid_cache_control"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"server_tool_use"}]}])"),
       "server tool content blocks require an executor that Drelix does not provide", "messages",
       "server_tools_not_supported"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"image"}]}])"),
       "unsupported assistant content block: image", "messages", "content_block_not_supported"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","name":"f","input":{}}]}])"),
       "tool_use block id must be a non-empty string", "messages", "invalid_tool_history"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f.g","input":{}}]}])"),
       "tool name must match [A-Za-z0-9_-]{1,128}", "messages", ""},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":[]}]}])"),
       "tool_use blocks must contain an input object", "messages", ""},
      // Final assistant prefill.
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[]}])"),
       "a final assistant prefill must contain only text", "messages", "assistant_prefill_not_supported"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"}]}])"),
       "a final assistant prefill must contain only text", "messages", "assistant_prefill_not_supported"},
      // Pairing.
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[)" + use_a + "]}]"),
       "tool_result for visible tool_use id 'a' must immediately follow its assistant message", "messages",
       "invalid_tool_history"},
      {m(assistant_then_user("[" + use_a + "]", R"([{"type":"text","text":"x"},)" + result_a + "]")),
       "tool_result blocks must precede all text and image blocks in a user message", "messages",
       "invalid_tool_history"},
      {m(assistant_then_user("[" + use_a + "]", "[" + result_a + "," + result_a + "]")),
       "duplicate tool_result for tool_use id 'a'", "messages", "invalid_tool_history"},
      {m(assistant_then_user("[" + use_a + "," + use_a + "]", "[" + result_a + "]")),
       "duplicate tool_use id 'a' in one assistant message", "messages", "invalid_tool_history"},
      {m(assistant_then_user("[" + use_a + "]", R"([{"type":"tool_result","tool_use_id":"b"}])")),
       "unknown tool_result id 'b' after visible assistant tool_use", "messages", "invalid_tool_history"},
      {m(assistant_then_user("[" + use_a + R"(,{"type":"tool_use","id":"b","name":"g","input":{}}])",
                             "[" + result_a + "]")),
       "missing tool_result for visible tool_use id 'b'", "messages", "invalid_tool_history"},
      {m(assistant_then_user(R"("ok")", "[" + result_a + "]")),
       "tool_result id 'a' does not immediately follow a visible assistant tool_use", "messages",
       "invalid_tool_history"},
      {m(R"([{"role":"user","content":"q"},{"role":"assistant","content":[)" + use_a +
         R"(]},{"role":"user","content":[)" + result_a + R"(]},{"role":"user","content":[)" + result_a +
         "]}]"),
       "duplicate tool_result for tool_use id 'a'", "messages", "invalid_tool_history"},
      // System.
      {body(R"("system":5)"), "system content must be a string or an array of text blocks", "system", ""},
      {body(R"("system":[{"type":"image"}])"), "only text system blocks are supported", "system",
       "content_block_not_supported"},
      {body(R"("system":[{"type":"text"}])"), "system text block must contain a string 'text'", "system", ""},
      {body(R"("system":[{"type":"text","text":"s","cache_control":{"type":"x"}}])"),
       "cache_control.type must be 'ephemeral'", "system", "invalid_cache_control"},
      {m(R"([{"role":"user","content":"x"},{"role":"system","content":[{"type":"image"}]}])"),
       "only text system blocks are supported", "messages", "content_block_not_supported"},
  });
}

// Limits on cache_control markers. A request may hold four block-level markers, and a
// request-level marker applies to the last block. It is therefore accepted if that block already
// has a marker with the same ttl, and refused if it would need a fifth position or if the ttl
// values differ.
TEST(AnthropicRequest, CacheBreakpointRefusals) {
  // Builds an array of n text blocks that all carry a marker. A null ttl leaves the member out,
  // which lets the tests tell an absent ttl from an explicit one.
  const auto marked = [](int n, const char* ttl = nullptr) {
    std::string blocks = "[";
    for (int i = 0; i < n; ++i) {
      // The separator goes before each block except the first. Wrapping it in std::string is
      // needed because two character pointers cannot be added with +.
      blocks += std::string(i ? "," : "") +
                R"({"type":"text","text":"t","cache_control":{"type":"ephemeral")" +
                (ttl ? std::string(R"(,"ttl":")") + ttl + "\"" : "") + "}}";
    }
    return blocks + "]";
  };
  const auto user = [](const std::string& blocks) { return R"([{"role":"user","content":)" + blocks + "}]"; };
  // The second row cuts the closing bracket off four marked blocks and appends an unmarked block
  // "z". The request-level marker then lands on "z" and becomes the fifth. In the third row the
  // single block says 5m while the request says 1h for the same spot, so it is a ttl conflict and
  // not a count problem.
  expect_refusals({
      {body("", user(marked(5))),
       "at most four block-level cache_control breakpoints are supported per request", "cache_control",
       "too_many_cache_breakpoints"},
      {body(R"("cache_control":{"type":"ephemeral"})",
            user(marked(4).substr(0, marked(4).size() - 1) + R"(,{"type":"text","text":"z"}])")),
       "request-level cache_control needs a fifth distinct cache write after four block-level breakpoints",
       "cache_control", "too_many_cache_breakpoints"},
      {body(R"("cache_control":{"type":"ephemeral","ttl":"1h"})", user(marked(1, "5m"))),
       "request-level cache_control and the final block-level cache_control target the same boundary with "
       "different ttl values",
       "cache_control", "conflicting_cache_ttl"},
      {body(R"("cache_control":"x")"), "cache_control must be an object", "cache_control",
       "invalid_cache_control"},
  });
  // Accepted: four, and four plus a request-level marker on a marked target with the same ttl.
  EXPECT_NO_THROW(parse(body("", user(marked(4)))));
  // Five markers are written, but the request-level one falls on block 3, which is already marked
  // with the same ttl, so there are still only four positions.
  const auto r = parse(body(R"("cache_control":{"type":"ephemeral"})", user(marked(4))));
  // In the breakpoints compared in this file, the last value is 1 where no ttl was given and 2
  // where it was "1h".
  EXPECT_EQ(r.request.messages[0].content[3].cache_breakpoint, (CacheBreakpoint{0, 3, 1}));
  EXPECT_FALSE(r.request.automatic_cache_markers);
  // Block-level and request-level both without ttl: five minutes each.
  EXPECT_NO_THROW(parse(body(R"("cache_control":{"type":"ephemeral","ttl":"5m"})", user(marked(1)))));
}

// The counting parser has to accept bodies that the generation parser would refuse, since callers
// may send the same body to both.
TEST(AnthropicRequest, CountRouteIgnoresGenerationMembers) {
  // Nearly every member here would fail on the generation route: max_tokens 0, a string for
  // stream, temperature 7, a number for stop_sequences, omitted display and an output format. They
  // are put in one body to show that none of them is checked.
  const Json accepted = Json::parse(
      R"({"model":"m","max_tokens":0,"stream":"yes","temperature":7,"stop_sequences":5,
          "thinking":{"type":"enabled","budget_tokens":1000000,"display":"omitted"},
          "output_config":{"format":{"type":"json_schema"}},"messages":[{"role":"user","content":"x"}]})");
  const AnthropicMessagesRequest r = parse_anthropic_count_tokens_request(accepted);
  // The budget is still read, even though it exceeds max_tokens, so the rule that it must be
  // smaller does not apply on this route.
  EXPECT_EQ(r.request.thinking_budget, 1000000u);
  EXPECT_EQ(r.request.max_output_tokens, 0u);
  EXPECT_EQ(r.request.tool_name_max_length, 128u);
  // The body holds "yes" for stream, which is ignored and leaves the flag false.
  EXPECT_FALSE(r.stream);
  // The route is not lenient about everything: container is still refused, with the same error as
  // for generation.
  expect_refusals({{R"({"model":"m","messages":[{"role":"user","content":"x"}],"container":{}})",
                    "container requires an external execution environment that Drelix does not provide",
                    "container", "container_not_supported"}},
                  true);
}

// Sends one large valid body and follows each member into the request. It includes odd but
// accepted input, such as a numeric user_id, a null output format, an empty media_type and an
// unknown caller listed next to "direct".
TEST(AnthropicRequest, Fields) {
  // The first system block starts with the billing header and has an invalid cache_control type.
  // The body is still accepted, so that block must be dropped before its cache_control is
  // validated.
  const AnthropicMessagesRequest r = parse(R"({
    "model":"claude","max_tokens":2048,"stream":true,"metadata":{"user_id":5},
    "system":[{"type":"text","text":"x-anthropic-billing-header: abc","cache_control":{"type":"nonsense"}},
              {"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"1h"}}],
    "thinking":{"type":"enabled","budget_tokens":1024,"display":"summarized"},
    "output_config":{"effort":"high","format":null},
    "stop_sequences":["END","END"],"temperature":1,"top_p":0.5,"top_k":0,
    "chat_template_kwargs":{"b":1,"a":2},"preserve_thinking":true,
    "tool_choice":{"type":"auto"},
    "tools":[{"name":"get_weather","description":"d","input_schema":{"type":"object","properties":{}},"input_examples":[{"city":"Paris"}],"allowed_callers":["direct","x"],"strict":false},
             {"type":"custom","name":"noop","input_schema":{}}],
    "messages":[
      {"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"","data":"AAAA"},"transformations":{"oversized_image":"error"}},{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"},{"type":"thinking","thinking":"b"},{"type":"redacted_thinking","data":"z"},{"type":"text","text":"c"},
                                      {"type":"tool_use","id":"t1","name":"get_weather","input":{"z":1,"a":"é"}},
                                      {"type":"tool_use","id":"t2","name":"noop","input":{},"cache_control":{"type":"ephemeral"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","is_error":true},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"sunny"}]},{"type":"text","text":"thanks"}]},
      {"role":"user","content":"and tomorrow?"},
      {"role":"system","content":"late system"},
      {"role":"assistant","content":"Tomorrow"}
    ]})");
  EXPECT_EQ(r.model, "claude");
  EXPECT_TRUE(r.stream);
  EXPECT_TRUE(r.max_tokens_given);
  const GenerationRequest& q = r.request;
  EXPECT_EQ(q.max_output_tokens, 2048u);
  EXPECT_EQ(q.enable_thinking, true);
  EXPECT_EQ(q.thinking_budget, 1024u);
  EXPECT_EQ(q.reasoning_effort, ReasoningEffort::High);
  EXPECT_EQ(q.preserve_thinking, true);
  // Kept as JSON text with the members in the order sent, "b" before "a". A JSON type that sorts
  // its keys would break this and the tool arguments below.
  EXPECT_EQ(q.chat_template_kwargs, R"({"b":1,"a":2})");
  // Repeated stop sequences are passed on as they are, without removing duplicates.
  EXPECT_EQ(q.stop, (std::vector<std::string>{"END", "END"}));
  EXPECT_FALSE(q.stop_in_reasoning);
  EXPECT_EQ(q.sampling.temperature, 1.0);
  // Zero is the lowest allowed value and must arrive as zero, not be treated as unset.
  EXPECT_EQ(q.sampling.top_k, 0);
  // The conversation ends with an assistant turn of plain text, which the model is to continue
  // instead of starting a new turn.
  EXPECT_TRUE(q.continue_final_message);
  ASSERT_EQ(q.tools.size(), 2u);
  EXPECT_EQ(q.tools[0].input_examples, R"([{"city":"Paris"}])");
  EXPECT_EQ(q.tools[0].parameters, R"({"type":"object","properties":{}})");

  // Six turns become eight messages. The system prompt adds one, the turn with two results and a
  // text becomes three, and the following user turn adds none because it is merged: 1 + 1 + 1 + 3
  // + 0 + 1 + 1 = 8. ASSERT stops the test here on a mismatch, since the lines below index up to
  // 7.
  ASSERT_EQ(q.messages.size(), 8u);
  const std::vector<MessageRole> roles = {MessageRole::System, MessageRole::User,     MessageRole::Assistant,
                                          MessageRole::Tool,   MessageRole::Tool,     MessageRole::User,
                                          MessageRole::System, MessageRole::Assistant};
  for (std::size_t i = 0; i < roles.size(); ++i) EXPECT_EQ(q.messages[i].role, roles[i]) << i;
  // Only "be brief" is left, as the billing block is gone.
  ASSERT_EQ(q.messages[0].content.size(), 1u);
  EXPECT_EQ(q.messages[0].content[0].text, "be brief");
  EXPECT_EQ(q.messages[0].content[0].cache_breakpoint, (CacheBreakpoint{0, 1, 2}));
  const auto& image = q.messages[1].content[1];
  EXPECT_EQ(image.source.kind, MediaSource::kDataUri);
  // An empty media_type is allowed and leaves nothing between "data:" and ";base64,". Leaving the
  // member out altogether is refused, as a row in ConversationRefusals shows.
  EXPECT_EQ(image.source.location, "data:;base64,AAAA");
  // Set by the value "error" for oversized_image.
  EXPECT_TRUE(image.reject_oversized);
  EXPECT_EQ(q.messages[1].content[2].source.kind, MediaSource::kUrl);
  const auto& assistant = q.messages[2];
  // The two thinking blocks are joined without a separator, and the redacted block between them
  // and the text contributes nothing.
  EXPECT_EQ(assistant.reasoning, "ab");
  ASSERT_EQ(assistant.tool_calls.size(), 2u);
  // The two bytes are the UTF-8 form of the accented letter, so arguments must be written out
  // unescaped, and again in the order sent.
  EXPECT_EQ(assistant.tool_calls[0].arguments, "{\"z\":1,\"a\":\"\xc3\xa9\"}");
  // The marker was on the last tool_use block, but it is stored on the message and not on the tool
  // call.
  EXPECT_EQ(assistant.cache_breakpoint, (CacheBreakpoint{0, 1, 1}));
  // Tool results come out in the order of the calls, then the user text;
  // the later user turn merges into that user message.
  EXPECT_EQ(q.messages[3].tool_call_id, "t1");
  EXPECT_EQ(q.messages[3].content[0].text, "sunny");
  EXPECT_EQ(q.messages[4].tool_call_id, "t2");
  EXPECT_TRUE(q.messages[4].tool_error);
  // Result t2 was sent without content and still gets one text part, which is empty.
  EXPECT_EQ(q.messages[4].content[0].text, "");
  ASSERT_EQ(q.messages[5].content.size(), 2u);
  EXPECT_EQ(q.messages[5].content[1].text, "and tomorrow?");
  EXPECT_EQ(q.messages[6].content[0].text, "late system");
}

// Covers merging of neighbouring turns, empty content, the billing header and tool_choice none.
// The variable r is reused, so each group of checks refers to the parse just above it.
TEST(AnthropicRequest, MergingAndEdges) {
  // Two assistant turns merge into one with both calls; a leading tool result is accepted.
  auto r = parse(body("", R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"old"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"b","name":"f","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"b"},{"type":"tool_result","tool_use_id":"a"}]},
      {"role":"user","content":[]}])"));
  // (The trailing empty user turn merges into the tool-result turn first.)
  ASSERT_EQ(r.request.messages.size(), 4u);
  // The result for "old" answers no call in this history. It is accepted because it stands in the
  // first turn, where no earlier assistant turn could contain the call.
  EXPECT_EQ(r.request.messages[0].role, MessageRole::Tool);
  EXPECT_EQ(r.request.messages[1].tool_calls.size(), 2u);
  // The results were sent as b, a and come out as a, b, following the order of the calls in the
  // merged assistant message.
  EXPECT_EQ(r.request.messages[2].tool_call_id, "a");
  EXPECT_EQ(r.request.messages[3].tool_call_id, "b");
  EXPECT_FALSE(r.request.continue_final_message);
  // A user turn with an empty content array still yields an empty user message.
  r = parse(body("", R"([{"role":"user","content":[]}])"));
  ASSERT_EQ(r.request.messages.size(), 1u);
  // Compare the case above, where an empty user turn after tool results adds no message. Here it
  // is the only turn, so it has to be kept.
  EXPECT_TRUE(r.request.messages[0].content.empty());
  // Request-level cache_control on the assistant message with tool calls.
  r = parse(body(
      R"("cache_control":{"type":"ephemeral","ttl":"1h"})",
      R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[]}]}])"));
  // The three messages are the question, the call and the tool result, so the marker lands on the
  // result. Its content array was empty, yet there must be a content part at index 0 to hold the
  // marker.
  EXPECT_EQ(r.request.messages[2].content[0].cache_breakpoint, (CacheBreakpoint{0, 2, 2}));
  // Billing header: 27 bytes skipped, 26 kept, second position kept; system [] adds nothing.
  r = parse(body(R"("system":[{"type":"text","text":"x-anthropic-billing-header:"}])"));
  // Only the user turn is left: dropping the sole system block must not leave an empty system
  // message behind.
  EXPECT_EQ(r.request.messages.size(), 1u);
  r = parse(body(R"("system":[{"type":"text","text":"x-anthropic-billing-header"}])"));
  // Without the colon the text is not taken for the header, so it stays as a normal system prompt.
  EXPECT_EQ(r.request.messages[0].role, MessageRole::System);
  r = parse(body(
      R"("system":[{"type":"text","text":"a"},{"type":"text","text":"x-anthropic-billing-header: 1"}])"));
  // The header is recognised only in the first block; in second place it is kept as ordinary text.
  EXPECT_EQ(r.request.messages[0].content.size(), 2u);
  r = parse(body(R"("system":"")"));
  // An empty string still yields a system message with one part, unlike the empty array checked
  // next.
  EXPECT_EQ(r.request.messages[0].content.size(), 1u);
  r = parse(body(R"("system":[])"));
  EXPECT_EQ(r.request.messages.size(), 1u);
  // Roles user, system, system, assistant are accepted; tool_choice none keeps custom tools only.
  r = parse(body(
      R"("tool_choice":{"type":"none","disable_parallel_tool_use":true},"tools":[{"type":"web_search_20250305","name":"w"},{"name":"f","input_schema":{},"strict":true}])",
      R"([{"role":"user","content":"x"},{"role":"system","content":"s"},{"role":"system","content":"t"},{"role":"assistant","content":"a"}])"));
  EXPECT_EQ(r.request.tool_choice, ToolChoice::None);
  // With tool_choice none no tool can be called, so a provider tool and strict=true pass here
  // although both are refused otherwise. The provider tool is then left out of the list, and
  // disable_parallel_tool_use=true is accepted too.
  ASSERT_EQ(r.request.tools.size(), 1u);
  EXPECT_EQ(r.request.tools[0].name, "f");
  // A tool_use cache_control followed by a text block is validated but dropped.
  r = parse(body(
      "",
      R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{},"cache_control":{"type":"ephemeral"}},{"type":"text","text":"t"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]}])"));
  // In the Fields test the marked tool_use was the last block of its turn and the marker was kept.
  // Here a text block follows it, and the message ends up without a breakpoint.
  EXPECT_FALSE(r.request.messages[1].cache_breakpoint.has_value());
  // max_tokens null takes the server default.
  r = parse(R"({"model":"m","max_tokens":null,"messages":[{"role":"user","content":"x"}]})");
  // The null is treated like an absent member, so the 4096 passed by parse() is used, and the flag
  // below records that the client gave no limit of its own.
  EXPECT_EQ(r.request.max_output_tokens, 4096u);
  EXPECT_FALSE(r.max_tokens_given);
}

}  // namespace
}  // namespace drelix::serve
