/*
 * Reads tool_choice, the declared tools and tool_use blocks from an Anthropic request body and
 * turns them into the engine-neutral request. The parse functions check JSON shapes and keep what
 * was sent, including kinds and flags that cannot be honoured. check_anthropic_tools runs both
 * parsers and then decides which combinations to refuse and which definitions to pass on. Each
 * refusal is an exception, so a caller must not use a request that was only partly filled when one
 * was thrown.
 */
#include "serve/anthropic_tools.h"

#include <algorithm>
#include <set>

#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {
namespace {

// Throws on every call, which is why the checks in check_anthropic_tools carry on without a return
// after it.
void refuse_tool(std::string message, const char* code) {
  throw_invalid_request(std::move(message), "tools", code);
}

}  // namespace

std::string check_anthropic_tool_name(const Json& object, const std::string& param) {
  auto name = object.is_object() ? object.find("name") : object.end();
  // The object test is repeated ahead of the iterator tests so that a non-object is refused before
  // name is compared or dereferenced.
  if (!object.is_object() || name == object.end() || !name->is_string()) {
    throw_invalid_request("tool name must be a string", param);
  }
  if (!matches_name_pattern(name->get_ref<const std::string&>(), 128)) {
    throw_invalid_request("tool name must match [A-Za-z0-9_-]{1,128}", param);
  }
  return name->get<std::string>();
}

AnthropicToolChoice parse_anthropic_tool_choice(const Json& body) {
  AnthropicToolChoice choice;
  const Json* value = present_member(body, "tool_choice");
  // Without a tool_choice the struct's defaults stand: Auto, no name, parallel calls allowed.
  if (value == nullptr) return choice;
  const std::string param = "tool_choice";
  auto type = value->is_object() ? value->find("type") : value->end();
  if (!value->is_object() || type == value->end() || !type->is_string()) {
    throw_invalid_request("tool_choice must be an object with a string type", param);
  }
  const auto& word = type->get_ref<const std::string&>();
  if (word == "auto") {
    choice.kind = AnthropicToolChoiceKind::Auto;
  } else if (word == "none") {
    choice.kind = AnthropicToolChoiceKind::None;
  } else if (word == "any") {
    choice.kind = AnthropicToolChoiceKind::Any;
  } else if (word == "tool") {
    choice.kind = AnthropicToolChoiceKind::Tool;
    // Only this type reads a name; for the others choice.name stays empty.
    choice.name = check_anthropic_tool_name(*value, param);
  } else {
    throw_invalid_request("unsupported tool_choice type: " + word, param);
  }
  choice.disable_parallel_tool_use = json_bool(*value, "disable_parallel_tool_use", false);
  return choice;
}

// Checks shapes without judging support, so a toolset or a strict tool parses successfully here.
// The order of the result is the order of the request.
std::vector<AnthropicTool> parse_anthropic_tools(const Json& body) {
  std::vector<AnthropicTool> tools;
  const Json* list = present_member(body, "tools");
  if (list == nullptr) return tools;
  const std::string param = "tools";
  if (!list->is_array()) throw_invalid_request("tools must be an array", param);
  std::set<std::string> custom_names;
  for (const Json& entry : *list) {
    if (!entry.is_object()) throw_invalid_request("tools entries must be objects", param);
    AnthropicTool tool;
    // A missing type and "custom" both leave the default kind, Custom. "toolset" has a kind of its
    // own, and any other string counts as a Provider tool, so an unknown type is not an error at
    // this point.
    if (const Json* type = present_member(entry, "type")) {
      if (!type->is_string()) throw_invalid_request("tool type must be a string or null", param);
      tool.type = type->get<std::string>();
      if (tool.type == "toolset") {
        tool.kind = AnthropicToolKind::Toolset;
      } else if (tool.type != "custom") {
        tool.kind = AnthropicToolKind::Provider;
      }
    }
    ToolDefinition& definition = tool.definition;
    if (tool.kind == AnthropicToolKind::Custom) {
      definition.name = check_anthropic_tool_name(entry, param);
      // Only custom tools enter the set, so a provider tool may share a name with a custom one.
      if (!custom_names.insert(definition.name).second) {
        throw_invalid_request("duplicate tool name: " + definition.name, param);
      }
      if (const Json* description = present_member(entry, "description")) {
        if (!description->is_string()) throw_invalid_request("tool description must be a string", param);
        definition.description = description->get<std::string>();
      }
      // A custom tool must have a schema, and even an empty object will do. It is stored as
      // compact JSON text, not as a tree.
      const Json* schema = present_member(entry, "input_schema");
      if (schema == nullptr || !schema->is_object()) {
        throw_invalid_request("tool input_schema must be a JSON object", param);
      }
      definition.parameters = dump_compact(*schema);
      if (const Json* examples = present_member(entry, "input_examples")) {
        if (!examples->is_array()) throw_invalid_request("tool input_examples must be an array", param);
        definition.input_examples = dump_compact(*examples);
      }
      if (const auto ttl = parse_cache_control(entry, param)) {
        definition.cache_breakpoint = CacheBreakpoint{0, kEvidenceExplicit, *ttl};
      }
    } else if (const Json* name = present_member(entry, "name"); name != nullptr && name->is_string()) {
      definition.name = name->get<std::string>();
    }
    const auto flag = [&](const char* key, const char* message) {
      const Json* value = present_member(entry, key);
      if (value == nullptr) return false;
      if (!value->is_boolean()) throw_invalid_request(message, param);
      return value->get<bool>();
    };
    tool.strict = flag("strict", "tool strict must be a boolean");
    tool.defer_loading = flag("defer_loading", "tool defer_loading must be a boolean");
    // Only the type is checked. The value is not stored, so true and false lead to the same
    // result.
    flag("eager_input_streaming", "tool eager_input_streaming must be a boolean");
    if (const Json* callers = present_member(entry, "allowed_callers")) {
      if (!callers->is_array()) throw_invalid_request("tool allowed_callers must be an array", param);
      // Creates the list before reading entries, so that an empty array stays distinct from an
      // absent field: check_anthropic_tools refuses the former and accepts the latter.
      tool.allowed_callers.emplace();
      for (const Json& caller : *callers) {
        if (!caller.is_string()) {
          throw_invalid_request("tool allowed_callers entries must be strings", param);
        }
        tool.allowed_callers->push_back(caller.get<std::string>());
      }
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

void check_anthropic_tools(const Json& body, GenerationRequest& request) {
  // Both parsers run before any decision, so a malformed tools list is reported as such even if
  // the tool_choice would be refused too.
  const AnthropicToolChoice choice = parse_anthropic_tool_choice(body);
  std::vector<AnthropicTool> tools = parse_anthropic_tools(body);
  const std::string param = "tool_choice";
  if (choice.kind == AnthropicToolChoiceKind::Tool) {
    // Forcing a named tool is refused either way; the search only selects the error. A declared
    // name gets tool_choice_not_supported, an undeclared one is reported as unknown.
    const bool declared = std::any_of(
        tools.begin(), tools.end(), [&](const AnthropicTool& t) { return t.definition.name == choice.name; });
    if (declared) {
      throw_invalid_request(
          "tool_choice.type='tool' requires that exact tool to be called, which Drelix cannot guarantee",
          param, "tool_choice_not_supported");
    }
    throw_invalid_request("tool_choice references unknown tool: " + choice.name, param);
  }
  if (choice.kind == AnthropicToolChoiceKind::Any) {
    if (tools.empty()) throw_invalid_request("tool_choice requires tools", param);
    throw_invalid_request(
        "tool_choice.type='any' requires at least one tool call, which Drelix cannot guarantee", param,
        "tool_choice_not_supported");
  }
  const bool none = choice.kind == AnthropicToolChoiceKind::None;
  request.tool_choice = none ? ToolChoice::None : ToolChoice::Auto;
  for (AnthropicTool& tool : tools) {
    // With "none" the refusals below are skipped: custom definitions are still passed on, even
    // strict or deferred ones, and other kinds are dropped. A toolset plus one custom tool leaves
    // one entry in request.tools.
    if (none) {
      if (tool.kind == AnthropicToolKind::Custom) request.tools.push_back(std::move(tool.definition));
      continue;
    }
    if (tool.kind == AnthropicToolKind::Toolset) {
      refuse_tool("Anthropic toolsets require a tool loader that Drelix does not provide",
                  "toolsets_not_supported");
    }
    if (tool.kind == AnthropicToolKind::Provider) {
      refuse_tool("Anthropic-provided tool type '" + tool.type +
                      "' requires its predefined prompt schema or server executor, which Drelix "
                      "does not provide",
                  "anthropic_tools_not_supported");
    }
    if (tool.strict) {
      refuse_tool(
          "strict=true requires generated tool input to satisfy the declared JSON Schema, "
          "which Drelix cannot guarantee",
          "strict_tools_not_supported");
    }
    if (tool.defer_loading) {
      refuse_tool("defer_loading=true requires a deferred tool loader that Drelix does not provide",
                  "deferred_tools_not_supported");
    }
    // An absent list passes, and so does any list containing "direct". An empty list, or one
    // naming only other callers, is refused.
    if (tool.allowed_callers && std::find(tool.allowed_callers->begin(), tool.allowed_callers->end(),
                                          "direct") == tool.allowed_callers->end()) {
      refuse_tool("tool allowed_callers excludes direct model calls, and Drelix provides no alternate caller",
                  "tool_caller_not_supported");
    }
    request.tools.push_back(std::move(tool.definition));
  }
  // Comes after the loop because it depends on the tools accepted there. With no tools there is
  // nothing to call in parallel, so the flag is then accepted.
  if (!none && choice.disable_parallel_tool_use && !request.tools.empty()) {
    throw_invalid_request(
        "disable_parallel_tool_use=true requires at most one tool call, which Drelix cannot guarantee", param,
        "parallel_tool_use_not_supported");
  }
}

ToolCall parse_tool_use_block(const Json& block) {
  ToolCall call;
  call.id = require_history_string(block, "id", "tool_use block");
  call.name = check_anthropic_tool_name(block, "messages");
  // An empty input object is valid and becomes the text "{}"; a missing input, an array or a
  // string is refused.
  const Json* input = present_member(block, "input");
  if (input == nullptr || !input->is_object()) {
    throw_invalid_request("tool_use blocks must contain an input object", "messages");
  }
  call.arguments = dump_compact(*input);
  return call;
}

}  // namespace drelix::serve
