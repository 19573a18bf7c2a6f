/*
 * Filters declared function tools and turns each one into JSON text. visible_tools and
 * retain_allowed_tools settle which tools remain, the first by the request's tool choice and the
 * second by name, while serialize_tool_definition rebuilds one tool from its stored fields. They
 * share no state and need no order among themselves.
 */
#include "serve/tool_definitions.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "serve/json_text.h"

namespace drelix::serve {
namespace {

// The texts were written by a parser from a checked request body.
Json parse_written_json(const std::string& text) {
  std::optional<Json> value = parse_ordered_json(text);
  if (!value) throw std::logic_error("tool definition holds invalid JSON text");
  return std::move(*value);
}

}  // namespace

// The references point into request.tools, so the request must outlive the result and its tool
// list must stay unchanged meanwhile.
std::vector<std::reference_wrapper<const ToolDefinition>> visible_tools(const GenerationRequest& request) {
  std::vector<std::reference_wrapper<const ToolDefinition>> tools;
  if (request.tool_choice == ToolChoice::None) return tools;
  tools.reserve(request.tools.size());
  for (const ToolDefinition& tool : request.tools) tools.emplace_back(tool);
  return tools;
}

std::string serialize_tool_definition(const ToolDefinition& tool) {
  Json function = Json::object();
  function["name"] = tool.name;
  // The schema is stored as text; parsing it nests it as a JSON value, where assigning the text
  // would give one quoted string.
  function["parameters"] = parse_written_json(tool.parameters);
  function["strict"] = false;
  if (!tool.description.empty()) function["description"] = tool.description;
  if (tool.input_examples) function["input_examples"] = parse_written_json(*tool.input_examples);
  Json wrapped = Json::object();
  wrapped["type"] = "function";
  wrapped["function"] = std::move(function);
  return dump_compact(wrapped);
}

void retain_allowed_tools(std::vector<ToolDefinition>& tools, const std::vector<std::string>& allowed_names) {
  // A set keeps long tool and name lists linear.
  const std::unordered_set<std::string_view> allowed(allowed_names.begin(), allowed_names.end());
  // An empty name list removes every tool.
  std::erase_if(tools, [&](const ToolDefinition& tool) { return allowed.count(tool.name) == 0; });
}

}  // namespace drelix::serve
