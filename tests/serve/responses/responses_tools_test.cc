// Responses tools: function and namespace declarations, flattening and the
// identity registry, tool_choice with allowed tools.

#include <gtest/gtest.h>

#include "responses_test_support.h"

namespace drelix::serve {
namespace {

using testing::expect_refusal;
using testing::parse;
using testing::RefusalRow;
using testing::with;

// Builds a refusal row whose body differs from a valid one only in its tools member. The error
// must name "tools" as its parameter even when the fault lies in a nested entry, and an omitted
// code means the error's code must be empty.
RefusalRow tools(const std::string& list, const std::string& message, const std::string& code = "") {
  return {with(R"("tools":)" + list), message, "tools", code};
}

// Same for tool_choice. The default list declares one function f, so tool_choice is judged against
// a valid declaration and the error is attributed to it and not to tools.
RefusalRow choice(const std::string& value, const std::string& message, const std::string& code = "",
                  const std::string& list = R"([{"type":"function","name":"f"}])") {
  return {with(R"("tools":)" + list + R"(,"tool_choice":)" + value), message, "tool_choice", code};
}

// Messages are compared in full, so a change of wording in the parser breaks a row. The rows also
// tell apart malformed values, which mostly have no code, from well-formed requests for features
// that are refused, which carry a specific one.
TEST(ResponsesTools, RefusesEachToolFaultWithItsError) {
  // With the function name below, each part is within the limit of 64, but the flattened name has
  // 40 + 2 + 30 = 72 characters. Only the combined name can cause the refusal.
  const std::string ns40(40, 'n');
  const std::string fn30(30, 'f');
  // Two clashes are kept apart: declaring f twice is a duplicate, while a plain a__b next to b in
  // namespace a is a collision, because both flatten to a__b. In the choice rows, naming the
  // declared f is still refused, since a forced call cannot be enforced. A namespace such as "a b"
  // fails on its characters before any lookup, whereas a well-formed but undeclared pair is
  // reported as 'ns.n'.
  const RefusalRow rows[] = {
      tools("{}", "tools must be an array"),
      tools("[1]", "tools entries must be objects with a string type"),
      tools(R"([{"type":"web_search"}])",
            "tool type 'web_search' requires an executor that Drelix does not provide",
            "tool_type_not_supported"),
      tools(R"([{"type":"function","name":"f","namespace":"n"}])", "unsupported tools member: namespace",
            "parameter_not_supported"),
      tools(R"([{"type":"function"}])", "function name must be a string"),
      tools(R"([{"type":"function","name":"a.b"}])", "function name must match [A-Za-z0-9_-]{1,64}"),
      tools(R"([{"type":"namespace","name":")" + ns40 + R"(","tools":[{"type":"function","name":")" + fn30 +
                R"("}]}])",
            "flattened function identity '" + ns40 + "__" + fn30 +
                "' exceeds the Engine tool-name contract [A-Za-z0-9_-]{1,64}",
            "invalid_tool_name"),
      tools(
          R"([{"type":"function","name":"a__b"},{"type":"namespace","name":"a","tools":[{"type":"function","name":"b"}]}])",
          "function identity collision after namespace translation: 'a__b'", "duplicate_tool_name"),
      tools(R"([{"type":"function","name":"f"},{"type":"function","name":"f"}])",
            "duplicate function tool identity: f", "duplicate_tool_name"),
      tools(R"([{"type":"function","name":"f","description":1}])", "function description must be a string"),
      tools(R"([{"type":"function","name":"f","parameters":[]}])",
            "function parameters must be a JSON object"),
      tools(R"([{"type":"function","name":"f","strict":"no"}])", "function strict must be a boolean"),
      tools(R"([{"type":"function","name":"f","strict":true}])",
            "strict function schema enforcement requires constrained decoding, which the Engine does not "
            "provide",
            "strict_tools_not_supported"),
      tools(R"([{"type":"function","name":"f","defer_loading":1}])",
            "function defer_loading must be a boolean"),
      tools(R"([{"type":"function","name":"f","defer_loading":true}])",
            "deferred tool loading is not supported", "deferred_tools_not_supported"),
      tools(R"([{"type":"function","name":"f","allowed_callers":"direct"}])",
            "function allowed_callers must be an array"),
      tools(R"([{"type":"function","name":"f","allowed_callers":["direct",1]}])",
            "function allowed_callers entries must be strings"),
      tools(R"([{"type":"function","name":"f","allowed_callers":[]}])",
            "function allowed_callers must permit direct invocation", "tool_caller_not_supported"),
      tools(R"([{"type":"function","name":"f","output_schema":{}}])",
            "function output_schema cannot be enforced", "tool_output_schema_not_supported"),
      tools(R"([{"type":"namespace","name":"n","tools":[],"strict":true}])",
            "unsupported tools member: strict", "parameter_not_supported"),
      tools(R"([{"type":"namespace","tools":[]}])", "namespace name must be a string"),
      tools(R"([{"type":"namespace","name":"a b","tools":[]}])",
            "namespace name must match [A-Za-z0-9_-]{1,64}", "invalid_tool_name"),
      tools(R"([{"type":"namespace","name":"n","tools":[]},{"type":"namespace","name":"n","tools":[]}])",
            "duplicate namespace tool name: n", "duplicate_tool_name"),
      tools(R"([{"type":"namespace","name":"n","description":2,"tools":[]}])",
            "namespace description must be a string"),
      tools(R"([{"type":"namespace","name":"n","tools":null}])",
            "namespace tools must contain a tools array"),
      tools(R"([{"type":"namespace","name":"n","tools":[3]}])",
            "namespace tool entries must be objects with a string type"),
      tools(R"([{"type":"namespace","name":"n","tools":[{"type":"namespace"}]}])",
            "nested tool type 'namespace' cannot be represented by the Engine", "tool_type_not_supported"),
      choice(R"("required")", "tool_choice 'required' cannot be guaranteed by the Engine",
             "tool_choice_not_supported"),
      choice(R"("any")", "tool_choice must be 'auto', 'none', or a supported object"),
      choice(R"({"type":"function","name":"f"})", "named or hosted tool_choice cannot be enforced",
             "tool_choice_not_supported"),
      choice("[]", "tool_choice must be a string or typed object"),
      choice(R"({"name":"f"})", "tool_choice must be a string or typed object"),
      choice(R"({"type":"allowed_tools","mode":"auto","tools":[],"x":1})",
             "unsupported tool_choice member: x", "parameter_not_supported"),
      choice(R"({"type":"allowed_tools","tools":[]})",
             "allowed_tools tool_choice must contain a string mode"),
      choice(R"({"type":"allowed_tools","mode":"required","tools":[]})",
             "allowed_tools mode 'required' cannot be enforced", "tool_choice_not_supported"),
      choice(R"({"type":"allowed_tools","mode":"auto"})",
             "allowed_tools tool_choice must contain a tools array"),
      choice(R"({"type":"allowed_tools","mode":"auto","tools":[{"type":"mcp"}]})",
             "allowed_tools only supports function entries", "tool_choice_not_supported"),
      choice(
          R"({"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"f","strict":true}]})",
          "unsupported tool_choice member: strict", "parameter_not_supported"),
      choice(
          R"({"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"n","namespace":"ns"}]})",
          "allowed_tools references undeclared function 'ns.n'", "invalid_tool_choice"),
      choice(
          R"({"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"n","namespace":"a b"}]})",
          "function namespace must match [A-Za-z0-9_-]{1,64}", "invalid_tool_name"),
  };
  // Each row goes through the full Responses parser, and the body is added to the failure trace,
  // which identifies the row.
  for (const RefusalRow& row : rows) expect_refusal(row);

  // An input Item registers its identity before the declared tools.
  expect_refusal({R"({"model":"m","input":[{"role":"user","content":"q"},)"
                  R"({"type":"function_call","call_id":"c","name":"get","namespace":"x","arguments":"{}"}],)"
                  R"("tools":[{"type":"function","name":"x__get"}]})",
                  "function identity collision after namespace translation: 'x__get'", "tools",
                  "duplicate_tool_name"});
}

// The parser yields three views of the same declarations: the flat list for the engine, the
// registry that maps flat names back, and the echo in the client's nested form. This test checks
// that they agree.
TEST(ResponsesTools, NamespacesFlattenAndEchoAsDeclared) {
  // Covers the accepted side of several refused members: allowed_callers that includes "direct",
  // defer_loading false, and strict given as null or false.
  const OpenAIResponsesRequest r = parse(with(R"("tools":[
      {"type":"namespace","name":"crm","description":"N","tools":[
        {"type":"function","name":"lookup","description":"F","parameters":{"type":"object","b":1,"a":2}},
        {"type":"function","name":"bare","allowed_callers":["direct","x"],"defer_loading":false,"strict":null}]},
      {"type":"function","name":"top","strict":false}])"));
  // An assertion that stops the test, because the lines below index up to element 2.
  ASSERT_EQ(r.request.tools.size(), 3u);
  // Namespace and function name are joined by two underscores, and namespace members take their
  // place in the list in declaration order.
  EXPECT_EQ(r.request.tools[0].name, "crm__lookup");
  // Both descriptions are joined by a blank line. With only the namespace's, as for bare, there is
  // no separator, and with neither the result is an empty string.
  EXPECT_EQ(r.request.tools[0].description, "N\n\nF");
  // The engine gets the schema with its members in the order the client wrote them, b before a.
  // The echo below sorts the same schema, so the two texts differ on purpose.
  EXPECT_EQ(r.request.tools[0].parameters, R"({"type":"object","b":1,"a":2})");
  EXPECT_EQ(r.request.tools[1].description, "N");
  // A function without parameters gets an object schema with no properties, and the echo shows the
  // same default.
  EXPECT_EQ(r.request.tools[1].parameters, R"({"type":"object","properties":{}})");
  EXPECT_EQ(r.request.tools[2].description, "");
  // The key is the flattened name and the value the declared pair, which lets a call be reported
  // under the client's own names.
  EXPECT_EQ(r.function_identities.at("crm__bare"), (FunctionIdentity{"bare", "crm"}));
  // A plain function has no namespace at all, which is different from an empty one.
  EXPECT_EQ(r.function_identities.at("top"), (FunctionIdentity{"top", std::nullopt}));
  // The echo keeps the nesting and fills in defaults: strict is false whether it was null, false
  // or absent, and parameters are added where missing. Members without a default, such as
  // description or allowed_callers, appear only if they were given.
  EXPECT_EQ(
      dump_compact(r.tools_echo),
      R"([{"description":"N","name":"crm","tools":[)"
      R"({"description":"F","name":"lookup","parameters":{"a":2,"b":1,"type":"object"},"strict":false,"type":"function"},)"
      R"({"allowed_callers":["direct","x"],"defer_loading":false,"name":"bare","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"}],)"
      R"("type":"namespace"},{"name":"top","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"}])");
}

TEST(ResponsesTools, ChoicesSetTheRequestAndTheirEcho) {
  // Flattened, these are a, b and ns__c in that order; the three requests below differ only in
  // what they let through.
  const std::string three = R"("tools":[{"type":"function","name":"a"},{"type":"function","name":"b"},)"
                            R"({"type":"namespace","name":"ns","tools":[{"type":"function","name":"c"}]}])";
  // Lists c before a, then a again with a null namespace, to test order, repeats and null
  // together.
  const OpenAIResponsesRequest allowed = parse(with(
      three +
      R"(,"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[)"
      R"({"type":"function","name":"c","namespace":"ns"},{"type":"function","name":"a"},{"type":"function","name":"a","namespace":null}]})"));
  // Three entries give two tools: a null namespace means the same as none, so the second a is a
  // repeat. Stops the test before the indexing below.
  ASSERT_EQ(allowed.request.tools.size(), 2u);
  // The result follows the declaration order and not that of the allowed list, so a comes before
  // ns__c.
  EXPECT_EQ(allowed.request.tools[0].name, "a");
  EXPECT_EQ(allowed.request.tools[1].name, "ns__c");
  // Filtering affects only what the engine gets; the echo still shows b as declared.
  EXPECT_EQ(allowed.tools_echo.size(), 3u);
  EXPECT_EQ(allowed.request.tool_choice, ToolChoice::Auto);
  EXPECT_EQ(allowed.tool_choice_echo["type"], "allowed_tools");
  // The choice is echoed as sent, with the repeated entry still in it.
  EXPECT_EQ(allowed.tool_choice_echo["tools"].size(), 3u);

  const OpenAIResponsesRequest none =
      parse(with(three + R"(,"tool_choice":"none","parallel_tool_calls":false)"));
  EXPECT_EQ(none.request.tool_choice, ToolChoice::None);
  EXPECT_EQ(none.tool_choice_echo, "none");
  // "none" leaves the tool list whole and is carried by the choice value alone, unlike an empty
  // allowed list.
  EXPECT_EQ(none.request.tools.size(), 3u);

  // An empty allowed list is valid and permits no function. It is accepted together with
  // parallel_tool_calls false, as "none" is above.
  const OpenAIResponsesRequest emptied = parse(with(
      three +
      R"(,"tool_choice":{"type":"allowed_tools","mode":"auto","tools":[]},"parallel_tool_calls":false)"));
  // The engine gets no tools at all, while the client still sees its three declarations in the
  // echo.
  EXPECT_TRUE(emptied.request.tools.empty());
  EXPECT_EQ(emptied.tools_echo.size(), 3u);
}

}  // namespace
}  // namespace drelix::serve
