/*
 * Pins the text that API clients see: identifier forms, error bodies in the OpenAI and Anthropic
 * shapes, and the model list. JSON is compared as whole strings, so key order and nulls are part
 * of the contract. Both error shapes start from the same ApiError; for Anthropic its status and
 * type are first mapped, and the rendered body shows the mapped type.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "serve/error_body.h"
#include "serve/identifiers.h"
#include "serve/model_list.h"
#include "test_support.h"

namespace drelix::serve {
namespace {

TEST(Identifiers, FormsAndLengths) {
  struct Case {
    std::string id;
    const char* pattern;
  };
  // make_random_id takes its prefix as given, underscore included, while make_prefixed_id adds the
  // underscore itself: "fc" gives "fc_" and 32 hex digits.
  const Case cases[] = {
      {make_request_id(), "req_[0-9a-f]{32}"},
      {make_response_id(), "resp_[0-9a-f]{32}"},
      {make_chat_completion_id(), "chatcmpl-[0-9a-f]{16}"},
      {make_tool_call_id(), "call_[0-9a-f]{16}"},
      {make_anthropic_request_id(), "req_[0-9a-f]{16}"},
      {make_random_id("msg_"), "msg_[0-9a-f]{16}"},
      {make_prefixed_id("fc"), "fc_[0-9a-f]{32}"},
  };
  for (const auto& c : cases) EXPECT_TRUE(std::regex_match(c.id, std::regex(c.pattern))) << c.id;
  // Prefix plus hex digits: 4 + 32 = 36, 5 + 32 = 37 and 9 + 16 = 25.
  EXPECT_EQ(make_request_id().size(), 36u);
  EXPECT_EQ(make_response_id().size(), 37u);
  EXPECT_EQ(make_chat_completion_id().size(), 25u);
  // Sixteen hex digits carry 64 bits, so a repeat among 1000 random values is practically
  // impossible by chance.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(make_random_id(""));
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_GT(unix_time_seconds(), 1'700'000'000);
}

TEST(OpenAIErrorBody, NullsAndOrder) {
  ApiError error;
  // A default error already has the type invalid_request_error. Unset code and param are written
  // as null instead of being left out, while message stays a string.
  EXPECT_EQ(render_openai_error(error),
            R"({"error":{"code":null,"message":"","param":null,"type":"invalid_request_error"}})");
  error = ApiError{404, "invalid_request_error", "model 'x' not found", "model", "model_not_found"};
  EXPECT_EQ(
      render_openai_error(error),
      R"({"error":{"code":"model_not_found","message":"model 'x' not found","param":"model","type":"invalid_request_error"}})");
}

TEST(CheckModelId, CaseSensitive) {
  EXPECT_NO_THROW(check_model_id("Qwen", "Qwen"));
  // The first argument is the name the client asked for and is the one quoted in the message; the
  // second is the served name.
  const ApiError e = testing::error_of([] { check_model_id("qwen", "Qwen"); });
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.message, "model 'qwen' not found");
  EXPECT_EQ(e.param, "model");
  EXPECT_EQ(e.code, "model_not_found");
}

TEST(AnthropicError, StatusMap) {
  struct Case {
    int status;
    const char* type;
    const char* code;
    int want_status;
    const char* want_type;
  };
  // The code can outweigh the status: 503 with request_queue_timeout becomes 504 timeout_error,
  // but 503 with service_unavailable keeps its status and becomes api_error. The rows with type
  // "x" show the type being derived from the status, whereas 499 keeps the type it came with.
  const Case cases[] = {
      {429, "rate_limit", "server_overloaded", 529, "overloaded_error"},
      {503, "service_unavailable", "request_queue_timeout", 504, "timeout_error"},
      {502, "upstream", "media_fetch_timeout", 504, "timeout_error"},
      {503, "service_unavailable", "service_unavailable", 503, "api_error"},
      {500, "internal_error", "", 500, "api_error"},
      {499, "request_cancelled", "client_disconnected", 499, "request_cancelled"},
      {400, "x", "", 400, "invalid_request_error"},
      {401, "x", "", 401, "authentication_error"},
      {403, "x", "", 403, "permission_error"},
      {404, "x", "", 404, "not_found_error"},
      {413, "x", "", 413, "request_too_large"},
      {504, "x", "", 504, "timeout_error"},
  };
  for (const auto& c : cases) {
    const ApiError mapped = to_anthropic_error(ApiError{c.status, c.type, "m", "p", c.code});
    EXPECT_EQ(mapped.status, c.want_status) << c.status << c.code;
    EXPECT_EQ(mapped.type, c.want_type) << c.status << c.code;
    EXPECT_EQ(mapped.code, c.code);
    // Mapping must be idempotent: 429 becomes 529 overloaded_error, and mapping that again must
    // leave it alone, so an error may pass through the function twice.
    const ApiError twice = to_anthropic_error(mapped);
    EXPECT_EQ(twice.status, mapped.status);
    EXPECT_EQ(twice.type, mapped.type);
  }
  // The parameter is renamed to the path the field has in an Anthropic body, so the client can
  // find it in its own request.
  EXPECT_EQ(to_anthropic_error(ApiError{400, "invalid_request_error", "m", "reasoning_effort", ""}).param,
            "output_config.effort");
}

TEST(AnthropicError, BodyAndEvent) {
  // The body carries the mapped type but drops the code, and the status does not appear in it
  // either.
  const ApiError error{429, "rate_limit_error", "busy", "", "server_overloaded"};
  EXPECT_EQ(
      render_anthropic_error(error, "req_0123456789abcdef"),
      R"({"error":{"message":"busy","type":"overloaded_error"},"request_id":"req_0123456789abcdef","type":"error"})");
  // The blank line at the end closes the server-sent event; without it a client would keep waiting
  // for more of the same event.
  EXPECT_EQ(anthropic_error_event(error, "req_1"),
            "event: error\ndata: " + render_anthropic_error(error, "req_1") + "\n\n");
}

TEST(ModelList, Bodies) {
  // One length argument fills both max_model_len and meta.n_ctx. A list entry has the same keys as
  // the single object below.
  EXPECT_EQ(
      render_model_list("m", 1700000000, 8192),
      R"({"data":[{"created":1700000000,"id":"m","max_model_len":8192,"meta":{"n_ctx":8192},"object":"model","owned_by":"drelix","status":{"value":"loaded"}}],"object":"list"})");
  EXPECT_EQ(
      render_model_object("m", 1, 2),
      R"({"created":1,"id":"m","max_model_len":2,"meta":{"n_ctx":2},"object":"model","owned_by":"drelix","status":{"value":"loaded"}})");
}

}  // namespace
}  // namespace drelix::serve
