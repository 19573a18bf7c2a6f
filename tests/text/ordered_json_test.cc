#include "text/ordered_json.h"

#include <gtest/gtest.h>

#include <string>

namespace drelix::text {
namespace {

// Our parser gives exactly what the library's parser gives: member order,
// repeated keys (first position, last value), numbers of every kind.
TEST(OrderedJson, AgreesWithTheLibraryParser) {
  for (const char* text :
       {R"({"b":1,"a":[1,2,{"z":null,"y":true}],"b":2})", R"([1,-2,3.5,1e400,"x\u00e9"])",
        R"("just a string")", "18446744073709551615", R"({"":{},"k":[]})", R"({"a":{"x":1},"a":{"y":2}})"}) {
    SCOPED_TRACE(text);
    const auto ours = parse_ordered_json(text);
    bool library_accepts = true;
    OrderedJson expected;
    try {
      expected = OrderedJson::parse(text, nullptr, true, false);
    } catch (const OrderedJson::exception&) {  // 1e400 is out_of_range
      library_accepts = false;
    }
    ASSERT_EQ(ours.has_value(), library_accepts);
    if (ours) {
      EXPECT_EQ(ours->dump(), expected.dump());
    }
  }
}

TEST(OrderedJson, MalformedTextGivesTheLibrarysError) {
  for (const char* text : {"", "{", R"({"a":1,})", "[1 2]", "// c\n1", "nul", R"({"a":1}x)", "[1e400]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ordered_json(text).has_value());
    std::string expected;
    try {
      const auto accepted = OrderedJson::parse(text, nullptr, true, false);
      ADD_FAILURE() << "the library accepts " << accepted.dump();
    } catch (const OrderedJson::exception& error) {
      expected = error.what();
    }
    try {
      const auto accepted = parse_ordered_json_or_throw(text);
      ADD_FAILURE() << "accepted " << accepted.dump();
    } catch (const OrderedJson::exception& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
}

// An object with very many members: the library's ordered parser compares
// each new key with every earlier one (minutes at this size).
TEST(OrderedJson, WideObjectKeepsItsOrder) {
  constexpr int kMembers = 300'000;
  std::string text = "{";
  for (int i = kMembers - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k0\":-1}";
  const auto value = parse_ordered_json(text);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(value->begin().key(), "k" + std::to_string(kMembers - 1));
  EXPECT_EQ((*value)["k0"], -1);
  EXPECT_EQ(std::prev(value->end()).key(), "k0");
}

}  // namespace
}  // namespace drelix::text
