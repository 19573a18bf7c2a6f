// Function tools of a Responses request: top-level and namespaced function
// declarations, the flattening of (namespace, name) into one engine tool
// name with its registry, and tool_choice with allowed-tools narrowing.
// Hosted tool types, strict schemas, deferred loading, output schemas and
// forced or named choices are refused. Pure; the parser's thread.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "serve/responses_request.h"

namespace drelix::serve {

struct ParsedFunctionTool {
  ToolDefinition definition;  // flattened name, combined description
  SortedJson echo;            // the declaration as the response repeats it
  std::string engine_name;
};

// Reads "tools" into record.request.tools and record.tools_echo.
void parse_responses_tools(const Json& body, OpenAIResponsesRequest& record);

ParsedFunctionTool parse_responses_function_tool(const Json& tool,
                                                 const std::optional<std::string>& namespace_name,
                                                 const std::string& namespace_description,
                                                 FunctionIdentityRegistry& registry);

// Refuses a second declaration of one engine name; otherwise appends the
// definition to the request's tools and returns the echo.
SortedJson check_duplicate_tool(std::unordered_set<std::string>& declared, OpenAIResponsesRequest& record,
                                ParsedFunctionTool parsed);

// namespace + "__" + name (or name), checked against the engine's tool-name
// contract and registered; a different identity under the same flattened
// name is a collision.
std::string flatten_tool_identity(const FunctionIdentity& identity, FunctionIdentityRegistry& registry,
                                  const std::string& param);

// The object's optional "namespace" member.
std::optional<std::string> parse_tool_namespace(const Json& object, const std::string& param);
std::string parse_namespace_name(const Json& namespace_tool);

// Sets "name" and, for a namespaced identity, "namespace".
void write_function_identity(SortedJson& object, const FunctionIdentity& identity);

void parse_responses_tool_choice(const Json& body, OpenAIResponsesRequest& record);
void parse_responses_allowed_tools(const Json& choice, OpenAIResponsesRequest& record);

}  // namespace drelix::serve
