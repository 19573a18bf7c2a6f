/*
 * Checks the readers that take one typed field from a parsed body and refuse a wrong kind with an
 * error naming the field. Bodies go through parse_request_body first, so the readers judge the
 * kind the parser chose, not the spelling or the numeric value. The name pattern check at the end
 * works on plain strings.
 */
#include "serve/json_fields.h"

#include <gtest/gtest.h>

#include "serve/json_text.h"
#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::error_of;

struct ReaderCase {
  const char* body;
  const char* expected_message;  // nullptr: accepted
};

TEST(JsonInt, RangesAndKinds) {
  // The range is that of a signed 32-bit integer. One past either end is still an integer and gets
  // the range message, but 18446744073709551616 is 2^64, too big for the parser's 64-bit integers,
  // so it fails on kind instead. 16.0 and 1e3 are whole numbers but floats by kind, and are
  // refused too.
  const ReaderCase cases[] = {
      {R"({"k":2147483647})", nullptr},
      {R"({"k":-2147483648})", nullptr},
      {R"({"k":2147483648})", "k is out of range"},
      {R"({"k":-2147483649})", "k is out of range"},
      {R"({"k":18446744073709551616})", "k must be an integer"},  // parses as a float
      {R"({"k":16.0})", "k must be an integer"},
      {R"({"k":1e3})", "k must be an integer"},
      {R"({"k":true})", "k must be an integer"},
      {R"({"k":"1"})", "k must be an integer"},
      {R"({"k":null})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    const Json body = parse_request_body(c.body);
    if (c.expected_message == nullptr) {
      EXPECT_NO_THROW(json_int(body, "k")) << c.body;
      continue;
    }
    const ApiError e = error_of([&] { json_int(body, "k"); });
    EXPECT_EQ(e.message, c.expected_message) << c.body;
    EXPECT_EQ(e.param, "k");
    EXPECT_EQ(e.code, "");
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.type, "invalid_request_error");
  }
  // The lower bound itself is accepted and comes back unchanged; null and a missing key both give
  // an empty optional.
  EXPECT_EQ(json_int(parse_request_body(R"({"k":-2147483648})"), "k"), -2147483648LL);
  EXPECT_FALSE(json_int(parse_request_body(R"({"k":null})"), "k").has_value());
  EXPECT_FALSE(json_int(parse_request_body("[1]"), "k").has_value());  // not an object: absent
}

TEST(JsonReaders, BoolNumberStringAndSeed) {
  // Several values look like another kind on purpose: 1 is not a boolean, "true" is not one
  // either, and true is not a number.
  const Json body =
      parse_request_body(R"({"t":1,"b":1,"s":"true","f":true,"n":null,"u":200,"str":"x","seed":-1,"fs":1.0})");
  EXPECT_EQ(json_number(body, "t"), 1.0);
  EXPECT_EQ(error_of([&] { json_number(body, "f"); }).message, "f must be a number");
  EXPECT_EQ(error_of([&] { json_bool(body, "b", false); }).message, "b must be a boolean");
  EXPECT_EQ(error_of([&] { json_bool(body, "s", false); }).message, "s must be a boolean");
  // Null counts as absent, so the default (true) is returned; on the next line a real true wins
  // over the default false.
  EXPECT_TRUE(json_bool(body, "n", true));
  EXPECT_TRUE(json_bool(body, "f", false));
  EXPECT_EQ(error_of([&] { json_optional_bool(body, "s"); }).message, "s must be a boolean or null");
  EXPECT_EQ(error_of([&] { json_string(body, "u"); }).message, "u must be a string");
  // The third argument is the greatest length allowed: "x" has one character, and 1 > 0.
  EXPECT_EQ(error_of([&] { json_string(body, "str", 0); }).message, "str must be at most 0 characters");
  // A negative seed is accepted and wraps modulo 2^64, so -1 becomes 18446744073709551615, a value
  // with 64 set bits.
  EXPECT_EQ(parse_seed(body), ~std::uint64_t{0});
  const Json float_seed = parse_request_body(R"({"seed":1.0})");
  const ApiError e = error_of([&] { parse_seed(float_seed); });
  EXPECT_EQ(e.message, "seed must be an integer");
  EXPECT_EQ(e.param, "seed");
  // A double beyond the float range is still a number here; finiteness of a
  // parsed JSON number never fails because the parser refuses inf/nan.
  EXPECT_EQ(json_number(parse_request_body(R"({"x":1e308})"), "x"), 1e308);
}

TEST(MatchesNamePattern, Table) {
  EXPECT_FALSE(matches_name_pattern("", 64));
  // The limit is inclusive: 64 characters pass and 65 do not. It is an argument, so 128 characters
  // pass below when the caller allows them.
  EXPECT_TRUE(matches_name_pattern(std::string(64, 'a'), 64));
  EXPECT_FALSE(matches_name_pattern(std::string(65, 'a'), 64));
  EXPECT_TRUE(matches_name_pattern("get_weather-2", 64));
  EXPECT_FALSE(matches_name_pattern("a.b", 64));
  EXPECT_FALSE(matches_name_pattern("a b", 64));
  // Letters outside ASCII are refused: the two bytes here are a UTF-8 encoded accented e.
  EXPECT_FALSE(matches_name_pattern("caf\xc3\xa9", 64));
  EXPECT_TRUE(matches_name_pattern(std::string(128, 'Z'), 128));
}

}  // namespace
}  // namespace drelix::serve
