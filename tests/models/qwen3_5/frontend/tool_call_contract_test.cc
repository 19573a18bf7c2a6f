/*
 * Feeds lists of tool declarations, given as JSON strings, to make_tool_call_output_contract and
 * checks the contract it builds. The tests cover which declarations are dropped, how a parameter
 * schema becomes a type mask, how parameters are ordered and what repeated names do. Two further
 * tests use very large and very deep input, since declarations arrive from outside. The
 * distinction to keep in mind is between no contract, which results from an empty list, and a
 * contract without tools, which still requires declared names.
 */
#include "models/qwen3_5/frontend/tool_call_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelix::models::qwen3_5::frontend {
namespace {

// Splices both arguments into the JSON text as they are. The properties must therefore be a valid
// JSON object, and a name must not need escaping.
std::string tool(const std::string& name, const std::string& properties) {
  return R"({"type":"function","function":{"name":")" + name +
         R"(","parameters":{"type":"object","properties":)" + properties + "}}}";
}

std::shared_ptr<const ToolCallOutputContract> contract_of(const std::vector<std::string>& tools) {
  return make_tool_call_output_contract(tools);
}

TEST(ToolCallContract, NoToolsGivesNoContract) { EXPECT_EQ(contract_of({}), nullptr); }

TEST(ToolCallContract, UnusableDeclarationsAreSkippedButTheContractExists) {
  const auto contract = contract_of({"not json", R"({"type":"function"})", R"({"function":{"name":7}})",
                                     R"({"function":{"name":""}})", tool("ok", "{}")});
  ASSERT_NE(contract, nullptr);
  EXPECT_TRUE(contract->require_declared_names);
  ASSERT_EQ(contract->tools.size(), 1u);
  EXPECT_EQ(contract->tools[0].name, "ok");

  // Even when the single declaration can't be parsed, the result is an empty contract and not
  // null, so a lookup is valid and finds nothing.
  const auto none = contract_of({"[1,2"});
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->tools.empty());
  EXPECT_EQ(none->find_tool("anything"), nullptr);
}

TEST(ToolCallContract, SchemasAreClassifiedByTypeThenAnyOfOrOneOf) {
  struct Case {
    const char* schema;
    bool typed;
    // One bit per JSON type, combined by addition. From the rows: null is 1, integer 4 and string
    // 16, so string or null gives 17 and integer or null gives 5; number together with boolean
    // gives 10. An untyped parameter has mask 0.
    std::uint8_t mask;
  };
  // A type field wins over anyOf, while anyOf beside oneOf is ambiguous and leaves the parameter
  // untyped. One alternative that can't be classified, such as a bare enum, makes the whole
  // parameter untyped instead of narrowing it to the others.
  const Case cases[] = {
      {R"({"type":"string"})", true, 16},
      {R"({"type":["string","null"]})", true, 17},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", true, 5},
      {R"({"oneOf":[{"type":"number"},{"anyOf":[{"type":"boolean"}]}]})", true, 10},
      {R"({"type":"integer","anyOf":[{"type":"string"}]})", true, 4},
      {R"({"anyOf":[{"type":"integer"}],"oneOf":[{"type":"string"}]})", false, 0},
      {R"({"anyOf":[]})", false, 0},
      {R"({"anyOf":[{"type":"integer"},{"enum":[1]}]})", false, 0},
      {R"({"enum":["a","b"]})", false, 0},
      {R"({"type":"String"})", false, 0},
      {R"({"type":[]})", false, 0},
      {R"({"type":["string",3]})", false, 0},
      {R"({"type":{"x":1}})", false, 0},
      {R"("string")", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto contract = contract_of({tool("f", std::string(R"({"p":)") + c.schema + "}")});
    ASSERT_EQ(contract->tools.size(), 1u);
    ASSERT_EQ(contract->tools[0].parameters.size(), 1u);
    EXPECT_EQ(contract->tools[0].parameters[0].typed, c.typed);
    EXPECT_EQ(contract->tools[0].parameters[0].types, c.mask);
  }
}

TEST(ToolCallContract, ParametersAreInByteOrderAndFunctionsWithoutParametersStayTyped) {
  // Byte order puts the capital 'A' before the lower-case letters, whatever the order in the
  // declaration. The second tool has no parameters field, which counts as a known empty list and
  // not as an unknown signature.
  const auto contract = contract_of(
      {tool("f", R"({"zeta":{"type":"string"},"Alpha":{},"beta":{}})"), R"({"function":{"name":"g"}})"});
  ASSERT_EQ(contract->tools.size(), 2u);
  const auto& params = contract->tools[0].parameters;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "Alpha");
  EXPECT_EQ(params[1].name, "beta");
  EXPECT_EQ(params[2].name, "zeta");
  const ToolSignature* g = contract->find_tool("g");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->typed);
  EXPECT_TRUE(g->parameters.empty());
}

TEST(ToolCallContract, RepeatedNamesMergeOrBecomeUntyped) {
  const std::string a = tool("f", R"({"x":{"type":"integer"}})");
  const auto same = contract_of({a, a});
  ASSERT_EQ(same->tools.size(), 1u);
  EXPECT_TRUE(same->tools[0].typed);
  EXPECT_EQ(same->tools[0].parameters.size(), 1u);

  // The third declaration equals the first, yet the tool stays untyped: once a conflict is found,
  // a later match doesn't restore the signature.
  const auto conflicting = contract_of({a, tool("f", R"({"x":{"type":"string"}})"), a});
  ASSERT_EQ(conflicting->tools.size(), 1u);
  EXPECT_FALSE(conflicting->tools[0].typed);
  EXPECT_TRUE(conflicting->tools[0].parameters.empty());
}

// Tool declarations come from requests: many of them are read in linear time.
TEST(ToolCallContract, ManyToolsAreReadInLinearTime) {
  constexpr int kTools = 600000;
  std::vector<std::string> tools;
  tools.reserve(kTools + 1);
  for (int i = 0; i < kTools; ++i) tools.push_back(tool("tool_" + std::to_string(1000000 + i), "{}"));
  // Repeats the name at index 7 with a different parameter list, so one conflict has to be found
  // among all the names. It merges into the existing entry, which is why the count stays at
  // kTools. No time is measured; a quadratic lookup would show as an extremely long run.
  tools.push_back(tool("tool_1000007", R"({"x":{"type":"integer"}})"));
  const auto contract = contract_of(tools);
  ASSERT_EQ(contract->tools.size(), static_cast<std::size_t>(kTools));
  EXPECT_EQ(contract->tools[kTools - 1].name, "tool_" + std::to_string(1000000 + kTools - 1));
  EXPECT_FALSE(contract->tools[7].typed);
  EXPECT_TRUE(contract->tools[8].typed);
}

TEST(ToolCallContract, DeeplyNestedSchemasDoNotExhaustTheStack) {
  std::string schema = R"({"type":"integer"})";
  // Wraps the integer schema in 5000 levels of anyOf. A shallow nesting of this kind is typed, but
  // at this depth the parameter is given up as untyped, and the tool itself is kept.
  for (int i = 0; i < 5000; ++i) schema = R"({"anyOf":[)" + schema + "]}";
  const auto contract = contract_of({tool("f", R"({"p":)" + schema + "}")});
  ASSERT_EQ(contract->tools.size(), 1u);
  EXPECT_FALSE(contract->tools[0].parameters[0].typed);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
