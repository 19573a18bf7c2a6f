#include "serve/json_text.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::error_of;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseRequestBody, NestingLimit) {
  EXPECT_NO_THROW(parse_request_body(nested(kMaxJsonDepth)));
  const ApiError e = error_of([] { parse_request_body(nested(kMaxJsonDepth + 1)); });
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.type, "invalid_request_error");
  EXPECT_EQ(e.message, "request body nesting exceeds 64 levels");
  EXPECT_EQ(e.param, "");
  // A hostile depth far beyond the stack's reach is refused quickly, also
  // when it is not even well formed.
  EXPECT_EQ(error_of([] { parse_request_body(std::string(10'000'000, '{')); }).message,
            "request body nesting exceeds 64 levels");
  // Brackets inside strings, including after escaped quotes, do not count.
  const std::string in_string = "{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}";
  EXPECT_EQ(parse_request_body(in_string)["a"].get<std::string>().size(), 401u);
}

TEST(ParseRequestBody, InvalidAndOrder) {
  for (const char* text : {"", "{", "{\"a\":1,}", "nul", "{\"a\":1} x", "// c\n{}"}) {
    EXPECT_EQ(error_of([&] { parse_request_body(text); }).message, "request body is not valid JSON") << text;
  }
  const Json body = parse_request_body(R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(dump_compact(body), R"({"z":3,"a":2})");
}

TEST(DumpCompact, Utf8) {
  Json value = Json::object();
  value["k"] = "caf\xc3\xa9";
  EXPECT_EQ(dump_compact(value), "{\"k\":\"caf\xc3\xa9\"}");
  value["k"] = "\xff";
  EXPECT_THROW(dump_compact(value), nlohmann::json::type_error);
}

}  // namespace
}  // namespace drelix::serve
