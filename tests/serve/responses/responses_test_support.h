// Shared helpers of the Responses tests: parse a body text, expect a refusal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../test_support.h"
#include "serve/json_text.h"
#include "serve/responses_request.h"

namespace drelix::serve::testing {

inline constexpr std::uint32_t kDefaultLimit = 8192;

inline OpenAIResponsesRequest parse(const std::string& body) {
  return parse_responses_request(parse_request_body(body), kDefaultLimit);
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
