// Shared helpers of the Responses tests: parse a body text, expect a refusal,
// make a finished generation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.h"
#include "serve/generation_outcome.h"
#include "serve/json_text.h"
#include "serve/responses_request.h"

namespace drelix::serve::testing {

inline constexpr std::uint32_t kDefaultLimit = 8192;

inline OpenAIResponsesRequest parse(const std::string& body) {
  return parse_responses_request(parse_request_body(body), kDefaultLimit);
}

// The token counts a finished generation reports.
struct OutcomeTokens {
  std::int32_t prompt = 0;
  std::int32_t completion = 0;
  std::int32_t reasoning = 0;
  std::uint32_t reused_prompt = 0;
};

// A finished generation with these texts, finish reason, tool calls and
// token counts.
inline GenerationOutcome outcome_of(const OutcomeTokens& tokens, std::string content, std::string reasoning,
                                    FinishReason reason, std::vector<drelix::ToolCall> calls = {}) {
  GenerationOutcome o;
  o.content = std::move(content);
  o.reasoning = std::move(reasoning);
  o.finish_reason = reason;
  o.tool_calls = std::move(calls);
  o.prompt_tokens = tokens.prompt;
  o.completion_tokens = tokens.completion;
  o.reasoning_tokens = tokens.reasoning;
  o.reused_prompt_tokens = tokens.reused_prompt;
  return o;
}

// One refusal row: a body and the error it must give.
struct RefusalRow {
  std::string body;
  std::string message;
  std::string param;
  std::string code;
};

inline void expect_refusal(const RefusalRow& row, bool input_tokens = false) {
  SCOPED_TRACE(row.body);
  const ApiError error = error_of([&] {
    const Json body = parse_request_body(row.body);
    if (input_tokens) {
      parse_responses_input_tokens_request(body, kDefaultLimit);
    } else {
      parse_responses_request(body, kDefaultLimit);
    }
  });
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.type, "invalid_request_error");
  EXPECT_EQ(error.message, row.message);
  EXPECT_EQ(error.param, row.param);
  EXPECT_EQ(error.code, row.code);
}

// `members` spliced into a body that is otherwise valid.
inline std::string with(const std::string& members) {
  return R"({"model":"m","input":"hi")" + (members.empty() ? "" : "," + members) + "}";
}

}  // namespace drelix::serve::testing
