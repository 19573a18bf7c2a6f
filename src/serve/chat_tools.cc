/*
 * Validates the tool fields of a chat request body and copies what it accepts into the
 * GenerationRequest. Options that demand a guarantee about model output, such as a forced call or
 * strict arguments, are rejected with an error code instead of being ignored. Order matters:
 * parse_chat_tools() fills request.tools, parse_chat_tool_choice() sets the mode and may narrow
 * that list through parse_chat_allowed_tools(), and parse_parallel_tool_calls() judges the result.
 * An error can leave the request partly filled.
 */
#include "serve/chat_tools.h"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "serve/api_error.h"
#include "serve/json_fields.h"
#include "serve/tool_definitions.h"

namespace drelix::serve {
namespace {

const Json* member(const Json& object, const char* key) { return present_member(object, key); }

// Callers test a key with this before reading it through the const operator[], which requires the
// key to exist. A value that is not an object, or a key holding null, gives false.
bool has_string(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

// The object may be any JSON value: a non-object fails has_string() and gets the same error as a
// missing name. The name is returned as a copy, so it does not depend on the body's lifetime.
std::string check_function_name(const Json& object, const std::string& param) {
  if (!has_string(object, "name")) throw_invalid_request("function name must be a string", param);
  const auto& name = object["name"].get_ref<const std::string&>();
  if (!matches_name_pattern(name, 64)) {
    throw_invalid_request("function name must match [A-Za-z0-9_-]{1,64}", param);
  }
  return name;
}

// Appends tools in body order, each one only after all its fields have passed. An absent field or
// an empty array adds nothing.
void parse_chat_tools(const Json& body, GenerationRequest& request) {
  const Json* tools = member(body, "tools");
  if (tools == nullptr) return;
  const std::string param = "tools";
  if (!tools->is_array()) throw_invalid_request("tools must be an array", param);
  for (const Json& entry : *tools) {
    if (!has_string(entry, "type")) {
      throw_invalid_request("tools entries must contain a string type", param);
    }
    const auto& type = entry["type"].get_ref<const std::string&>();
    if (type != "function") {
      throw_invalid_request("tool type '" + type +
                                "' requires a non-function output contract that Drelix does not "
                                "provide",
                            param, "tool_type_not_supported");
    }
    const Json* function = member(entry, "function");
    if (function == nullptr || !function->is_object()) {
      throw_invalid_request("function tools must contain a function object", param);
    }
    ToolDefinition tool;
    tool.name = check_function_name(*function, param);
    if (const Json* description = member(*function, "description")) {
      if (!description->is_string()) {
        throw_invalid_request("function description must be a string", param);
      }
      tool.description = description->get<std::string>();
    }
    if (const Json* parameters = member(*function, "parameters")) {
      if (!parameters->is_object()) {
        throw_invalid_request("function parameters must be a JSON object", param);
      }
      // The schema is kept as JSON text; beyond being an object, its content is not checked here.
      tool.parameters = dump_compact(*parameters);
    } else {
      // A function declared without parameters gets a schema with no properties, so
      // tool.parameters holds the text of a JSON object in either case.
      tool.parameters = R"({"type":"object","properties":{}})";
    }
    if (const Json* strict = member(*function, "strict")) {
      if (!strict->is_boolean()) throw_invalid_request("function strict must be a boolean", param);
      // strict=false is accepted but not recorded, since it asks for nothing beyond the normal
      // behaviour.
      if (strict->get<bool>()) {
        throw_invalid_request(
            "strict=true requires generated function arguments to satisfy the declared JSON "
            "Schema, which Drelix cannot guarantee",
            param, "strict_tools_not_supported");
      }
    }
    request.tools.push_back(std::move(tool));
  }
}

// An absent field leaves request.tool_choice as it was. Accepted forms are "auto", "none" and an
// allowed_tools object with mode "auto". Recognised forms that cannot be honoured throw with a
// specific error code, while unknown ones throw with a message and param only.
void parse_chat_tool_choice(const Json& body, GenerationRequest& request) {
  const Json* choice = member(body, "tool_choice");
  if (choice == nullptr) return;
  const std::string param = "tool_choice";
  if (choice->is_string()) {
    if (*choice == "auto") {
      request.tool_choice = ToolChoice::Auto;
    } else if (*choice == "none") {
      request.tool_choice = ToolChoice::None;
    } else if (*choice == "required") {
      throw_invalid_request(
          "tool_choice='required' requires at least one tool call, which Drelix cannot guarantee", param,
          "tool_choice_not_supported");
    } else {
      throw_invalid_request("tool_choice must be 'auto', 'none', 'required', or a function choice", param);
    }
    return;
  }
  if (!choice->is_object()) throw_invalid_request("tool_choice must be a string or object", param);
  if (!has_string(*choice, "type")) {
    throw_invalid_request("tool_choice objects must contain a string type", param);
  }
  const auto& type = (*choice)["type"].get_ref<const std::string&>();
  if (type == "allowed_tools") {
    // Both layouts work: the settings nested under "allowed_tools", or mode and tools placed
    // directly beside type. A nested value of any JSON type is passed on, so null there reaches
    // the object check and is rejected.
    auto nested = choice->find("allowed_tools");
    parse_chat_allowed_tools(nested != choice->end() ? *nested : *choice, request);
  } else if (type == "function") {
    const Json* function = member(*choice, "function");
    if (function == nullptr || !function->is_object()) {
      throw_invalid_request("function tool_choice must contain a function object", param);
    }
    // The name is checked first, so a malformed one is reported as such and the message below
    // quotes only a name that fits the pattern.
    const std::string name = check_function_name(*function, param);
    throw_invalid_request("tool_choice for function '" + name +
                              "' requires that exact function to be called, which Drelix cannot "
                              "guarantee",
                          param, "tool_choice_not_supported");
  } else if (type == "custom") {
    throw_invalid_request(
        "custom tool_choice requires custom tool output, which Drelix does not "
        "provide",
        param, "tool_type_not_supported");
  } else {
    throw_invalid_request("unsupported tool_choice type: " + type, param);
  }
}

// Needs request.tools already filled by parse_chat_tools(): with no tools declared, every function
// name listed here is rejected as not present.
void parse_chat_allowed_tools(const Json& allowed, GenerationRequest& request) {
  const std::string param = "tool_choice";
  if (!allowed.is_object()) throw_invalid_request("tool_choice.allowed_tools must be an object", param);
  const Json* mode = member(allowed, "mode");
  if (mode == nullptr || !mode->is_string() || (*mode != "auto" && *mode != "required")) {
    throw_invalid_request("tool_choice.allowed_tools.mode must be 'auto' or 'required'", param);
  }
  const Json* tools = member(allowed, "tools");
  if (tools == nullptr || !tools->is_array()) {
    throw_invalid_request("tool_choice.allowed_tools.tools must be an array", param);
  }
  // These views point into the names held by request.tools, so the set must not be consulted after
  // retain_allowed_tools() changes that vector.
  std::unordered_set<std::string_view> declared_names;
  for (const ToolDefinition& tool : request.tools) declared_names.insert(tool.name);
  std::vector<std::string> names;
  std::unordered_set<std::string> listed;
  for (const Json& entry : *tools) {
    if (!has_string(entry, "type")) {
      throw_invalid_request("allowed tool entries must contain a string type", param);
    }
    if (entry["type"] != "function") {
      throw_invalid_request(
          "allowed_tools can select only function tools because Drelix does not provide custom "
          "tool output",
          param, "tool_type_not_supported");
    }
    std::string name = check_function_name(entry, param);
    if (declared_names.count(name) == 0) {
      throw_invalid_request("allowed tool '" + name + "' is not present in tools", param);
    }
    // Duplicates are dropped and first-seen order is kept: a, b, a gives a, b. The set takes its
    // own copy of the name, so moving the original into the list afterwards does not affect later
    // lookups.
    if (listed.insert(name).second) names.push_back(std::move(name));
  }
  // Rejected only after the whole list has been checked, so a bad entry is reported ahead of the
  // unsupported mode.
  if (*mode == "required") {
    throw_invalid_request(
        "tool_choice.allowed_tools mode='required' requires at least one tool call, which Drelix "
        "cannot guarantee",
        param, "tool_choice_not_supported");
  }
  // Every name passed on is declared and appears once. The restriction lives in the narrowed tool
  // list, which is why the choice itself can be plain Auto.
  retain_allowed_tools(request.tools, names);
  request.tool_choice = ToolChoice::Auto;
}

// Only validates and stores nothing, so it must run after tools and tool_choice have been settled.
void parse_parallel_tool_calls(const Json& body, const GenerationRequest& request) {
  const Json* value = member(body, "parallel_tool_calls");
  if (value == nullptr) return;
  if (!value->is_boolean()) {
    throw_invalid_request("parallel_tool_calls must be a boolean", "parallel_tool_calls");
  }
  // False is refused only when a call could happen. With two tools and Auto it throws; with no
  // tools, or with tool_choice "none", it passes because no call is expected.
  if (!value->get<bool>() && !request.tools.empty() && request.tool_choice != ToolChoice::None) {
    throw_invalid_request(
        "parallel_tool_calls=false requires the model to emit at most one tool call, which "
        "Drelix cannot guarantee while tools are enabled",
        "parallel_tool_calls", "parallel_tool_calls_not_supported");
  }
}

}  // namespace drelix::serve
