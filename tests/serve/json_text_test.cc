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
  for (const char* text : {"", "{", "{\"a\":1,}", "[1,]", "1e999", "\"\\ud800\"", "\"\xff\"", "nul",
                           "{\"a\":1} x", "// c\n{}"}) {
    EXPECT_EQ(error_of([&] { parse_request_body(text); }).message, "request body is not valid JSON") << text;
  }
  const Json body = parse_request_body(R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(dump_compact(body), R"({"z":3,"a":2})");
}

TEST(ParseRequestBody, ManyMembersAndRepeatedKeys) {
  // Objects with very many members parse in about linear time (a linear key
  // lookup per member would take minutes here); order and the last-value
  // rule for repeated keys hold at every depth.
  constexpr int kMembers = 200'000;
  std::string text = "{\"o\":{";
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k0":{"b":1,"a":[2,{"x":1,"x":[3]}],"b":null}},"z":true,"o2":[],"z":"last"})";
  const Json body = parse_request_body(text);
  const Json& o = body.at("o");
  ASSERT_EQ(o.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(o.begin().key(), "k0");
  EXPECT_EQ(dump_compact(o.at("k0")), R"({"b":null,"a":[2,{"x":[3]}]})");
  EXPECT_EQ(o.at("k199999"), 199999);
  EXPECT_EQ(dump_compact(body.at("z")), R"("last")");
  EXPECT_EQ(std::next(body.begin(), 1).key(), "z");
  for (const char* scalar : {"7", "-1.5e3", "\"s\"", "null", "18446744073709551615"}) {
    EXPECT_EQ(dump_compact(parse_request_body(scalar)), dump_compact(Json::parse(scalar))) << scalar;
  }
}

std::string zeros(std::uint64_t count) {
  std::string text = "[";
  for (std::uint64_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST(ParseRequestBody, ValueBudgetFollowsTheBodySize) {
  // A dense body (2 bytes of text per value) would grow 16 to 32 times in
  // the parsed tree; it is refused once it passes the budget of its size.
  const std::string dense = zeros(2'000'000);
  const ApiError e = error_of([&] { parse_request_body(dense); });
  EXPECT_EQ(e.status, 413);
  EXPECT_EQ(e.code, "request_too_large");
  EXPECT_EQ(e.message, "request body holds more than " + std::to_string(max_json_values(dense.size())) +
                           " JSON values, the most its size allows");
  // The array and its n elements count (n + 1 values in 2n + 1 bytes):
  // exactly the budget is accepted, one value more is not.
  std::uint64_t n = kJsonValueFloor;
  while (n + 2 <= max_json_values(2 * (n + 1) + 1)) ++n;
  EXPECT_EQ(parse_request_body(zeros(n)).size(), n);
  EXPECT_EQ(error_of([&] { parse_request_body(zeros(n + 1)); }).status, 413);
  // Large text in few values is never limited by the budget.
  const std::string text = "{\"a\":\"" + std::string(16'000'000, 'x') + "\"}";
  EXPECT_EQ(parse_request_body(text)["a"].get<std::string>().size(), 16'000'000u);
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
