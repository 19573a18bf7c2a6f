// Request bodies with very long arrays: pairing tool results with their
// calls and narrowing tools to an allowed list must stay close to linear in
// the array lengths, so that a hostile body within the size limit cannot
// hold a worker for minutes. The sizes are such that quadratic work would
// take minutes while the linear work takes well under a second.

#include <gtest/gtest.h>

#include <string>

#include "serve/anthropic_request.h"
#include "serve/chat_request.h"
#include "serve/json_text.h"
#include "serve/request_resolution.h"
#include "serve/responses_request.h"
#include "serve/tool_definitions.h"

namespace drelix::serve {
namespace {

constexpr int kCount = 100'000;

std::string id(int i) { return "id_" + std::to_string(i); }

TEST(LargeBodies, AnthropicToolResultsPairInAnyOrder) {
  Json calls = Json::array();
  Json results = Json::array();
  for (int i = 0; i < kCount; ++i) {
    calls.push_back({{"type", "tool_use"}, {"id", id(i)}, {"name", "f"}, {"input", Json::object()}});
    results.push_back({{"type", "tool_result"}, {"tool_use_id", id(kCount - 1 - i)}, {"content", "r"}});
  }
  const Json body = {{"model", "m"},
                     {"max_tokens", 10},
                     {"tools", {{{"name", "f"}, {"input_schema", {{"type", "object"}}}}}},
                     {"messages",
                      {{{"role", "user"}, {"content", "q"}},
                       {{"role", "assistant"}, {"content", calls}},
                       {{"role", "user"}, {"content", results}}}}};
  const AnthropicMessagesRequest parsed = parse_anthropic_messages_request(body, 100);
  const auto& messages = parsed.request.messages;
  ASSERT_EQ(messages.size(), 2u + kCount);
  EXPECT_EQ(messages[2].tool_call_id, id(0));  // results follow the call order
  EXPECT_EQ(messages.back().tool_call_id, id(kCount - 1));
}

Json many_tools() {
  Json tools = Json::array();
  for (int i = 0; i < kCount; ++i) tools.push_back({{"type", "function"}, {"name", id(i)}});
  return tools;
}

Json allowed_entries() {
  Json allowed = Json::array();
  for (int i = 0; i < kCount; i += 2) allowed.push_back({{"type", "function"}, {"name", id(i)}});
  return allowed;
}

TEST(LargeBodies, ChatAllowedToolsNarrowing) {
  Json tools = Json::array();
  for (const Json& tool : many_tools())
    tools.push_back({{"type", "function"}, {"function", {{"name", tool["name"]}}}});
  Json allowed = allowed_entries();
  allowed.push_back(allowed.front());  // a repeated name is kept once
  const Json body = {{"model", "m"},
                     {"messages", {{{"role", "user"}, {"content", "q"}}}},
                     {"tools", tools},
                     {"tool_choice", {{"type", "allowed_tools"}, {"mode", "auto"}, {"tools", allowed}}}};
  const ChatCompletionRequest parsed = parse_chat_completion_request(body, 100, "m");
  ASSERT_EQ(parsed.request.tools.size(), static_cast<std::size_t>(kCount / 2));
  EXPECT_EQ(parsed.request.tools[1].name, id(2));
}

TEST(LargeBodies, ResponsesAllowedToolsNarrowing) {
  const Json body = {
      {"model", "m"},
      {"input", "q"},
      {"tools", many_tools()},
      {"tool_choice", {{"type", "allowed_tools"}, {"mode", "auto"}, {"tools", allowed_entries()}}}};
  const OpenAIResponsesRequest parsed = parse_responses_request(body, 100);
  ASSERT_EQ(parsed.request.tools.size(), static_cast<std::size_t>(kCount / 2));
  EXPECT_EQ(parsed.request.tools.back().name, id(kCount - 2));
}

TEST(LargeBodies, WideObjectsWrittenAndReadBack) {
  // Texts the parser writes from wide client objects (tool parameters,
  // template arguments) are read back for the prompt just as fast. The
  // body is built as text: inserting into an ordered value is itself slow.
  std::string properties = "{";
  std::string kwargs = "{";
  for (int i = 0; i < kCount; ++i) {
    properties += (i ? ",\"" : "\"") + id(i) + R"(":{"type":"string"})";
    kwargs += (i ? ",\"" : "\"") + id(i) + "\":" + std::to_string(i);
  }
  properties += "}";
  kwargs += "}";
  const std::string text =
      R"({"model":"m","messages":[{"role":"user","content":"q"}],)"
      R"("tools":[{"type":"function","function":{"name":"f","parameters":{"properties":)" +
      properties + R"(}}}],"chat_template_kwargs":)" + kwargs + "}";
  const ChatCompletionRequest parsed = parse_chat_completion_request(parse_request_body(text), 100, "m");
  const std::string tool_text = serialize_tool_definition(parsed.request.tools.front());
  EXPECT_NE(tool_text.find(R"("id_99999":{"type":"string"})"), std::string::npos);
  EXPECT_EQ(resolve_thinking_options(parsed.request, {}).chat_template_kwargs, kwargs);
}

}  // namespace
}  // namespace drelix::serve
