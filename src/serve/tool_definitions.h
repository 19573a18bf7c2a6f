// What every API family shares about declared function tools after parsing:
// which tools the model sees, the one JSON text per tool handed to the
// prompt frontend, and the narrowing step of allowed-tools choices. Pure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "serve/generation_request.h"

namespace drelix::serve {

// All declared tools in order, or none when the tool choice is none.
std::vector<std::reference_wrapper<const ToolDefinition>> visible_tools(const GenerationRequest& request);

// {"type":"function","function":{"name","parameters","strict":false
// [,"description"][,"input_examples"]}} compactly, in this member order.
// Throws the JSON library's error for stored texts that are not JSON or not
// valid UTF-8 (parsers never store such texts).
std::string serialize_tool_definition(const ToolDefinition& tool);

// Removes every tool whose name is not allowed; the rest keep their order.
void retain_allowed_tools(std::vector<ToolDefinition>& tools, const std::vector<std::string>& allowed_names);

}  // namespace drelix::serve
