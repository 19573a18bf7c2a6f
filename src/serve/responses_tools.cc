/*
 * Translates the tools and tool_choice members into the engine's flat tool list and into the echo
 * shown back to the client. Each function's name, with its namespace if it has one, is flattened
 * into one engine name, and the registry in the record remembers which identity that name stands
 * for. parse_responses_tools must run before parse_responses_tool_choice, because an allowed_tools
 * choice is checked against the tools already stored in the record and then narrows them. The
 * first violation throws, which ends the parse.
 */
#include "serve/responses_tools.h"

#include <utility>
#include <vector>

#include "serve/api_error.h"
#include "serve/chat_tools.h"
#include "serve/json_fields.h"
#include "serve/tool_definitions.h"

namespace drelix::serve {
namespace {

// These are passed as the param of each refusal and tell the client which member of the body was
// at fault.
const std::string kTools = "tools";
const std::string kToolChoice = "tool_choice";

// The check that must come before type_of.
bool is_typed_object(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string();
}

// Call only after is_typed_object returned true: operator[] on a const JSON object has no defined
// result for a missing key, and get_ref throws on a value that is not a string.
const std::string& type_of(const Json& value) { return value["type"].get_ref<const std::string&>(); }

// Also lists members that are refused later, such as output_schema. Without them here, the general
// key check would fire first and the client would get its generic code in place of the specific
// one.
const KeySet& function_tool_keys() {
  static const KeySet keys{"type",          "name",         "description",
                           "parameters",    "strict",       "allowed_callers",
                           "defer_loading", "output_schema"};
  return keys;
}

const KeySet& namespace_tool_keys() {
  static const KeySet keys{"type", "name", "description", "tools"};
  return keys;
}

const KeySet& allowed_tools_keys() {
  static const KeySet keys{"type", "mode", "tools"};
  return keys;
}

// Entries only refer to declared functions, so a description or parameters here is refused.
const KeySet& allowed_tools_entry_keys() {
  static const KeySet keys{"type", "name", "namespace"};
  return keys;
}

}  // namespace

// Namespace "crm" and name "find" become "crm__find"; without a namespace the name stays as it is.
// The length limit applies to the joined name, so a namespace of 40 characters and a name of 30
// are each acceptable but fail together at 72.
std::string flatten_tool_identity(const FunctionIdentity& identity, FunctionIdentityRegistry& registry,
                                  const std::string& param) {
  std::string flattened =
      identity.namespace_name ? *identity.namespace_name + "__" + identity.name : identity.name;
  if (!matches_name_pattern(flattened, 64)) {
    throw_invalid_request("flattened function identity '" + flattened +
                              "' exceeds the Engine tool-name contract [A-Za-z0-9_-]{1,64}",
                          param, "invalid_tool_name");
  }
  // try_emplace keeps an existing entry, so meeting the same identity again is fine, as happens
  // when allowed_tools names a declared function. Two different identities can share one flat
  // name: "b__c" in namespace "a" and "c" in namespace "a__b" both give "a__b__c". That is
  // refused, since a call to that name could not be mapped back.
  auto [it, inserted] = registry.try_emplace(flattened, identity);
  if (!inserted && !(it->second == identity)) {
    throw_invalid_request("function identity collision after namespace translation: '" + flattened + "'",
                          param, "duplicate_tool_name");
  }
  return flattened;
}

// nullopt means that the function has no namespace and keeps its bare name when flattened.
std::optional<std::string> parse_tool_namespace(const Json& object, const std::string& param) {
  const Json* value = present_member(object, "namespace");
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw_invalid_request("function namespace must be a string or null", param);
  const auto& text = value->get_ref<const std::string&>();
  if (!matches_name_pattern(text, 64)) {
    throw_invalid_request("function namespace must match [A-Za-z0-9_-]{1,64}", param, "invalid_tool_name");
  }
  return text;
}

// Looks the key up directly, so a null name is refused just like a missing one.
std::string parse_namespace_name(const Json& namespace_tool) {
  auto it = namespace_tool.find("name");
  if (it == namespace_tool.end() || !it->is_string()) {
    throw_invalid_request("namespace name must be a string", kTools);
  }
  const auto& name = it->get_ref<const std::string&>();
  if (!matches_name_pattern(name, 64)) {
    throw_invalid_request("namespace name must match [A-Za-z0-9_-]{1,64}", kTools, "invalid_tool_name");
  }
  return name;
}

// Writes the two parts as the client knows them, not the flattened name. A function without a
// namespace gets no "namespace" key.
void write_function_identity(SortedJson& object, const FunctionIdentity& identity) {
  object["name"] = identity.name;
  if (identity.namespace_name) object["namespace"] = *identity.namespace_name;
}

// Checks one function and produces two views of it: a definition under the flattened name for the
// engine, and an echo under the declared name for the client. The identity enters the registry
// before the remaining members are checked.
ParsedFunctionTool parse_responses_function_tool(const Json& tool,
                                                 const std::optional<std::string>& namespace_name,
                                                 const std::string& namespace_description,
                                                 FunctionIdentityRegistry& registry) {
  reject_unsupported_members(tool, function_tool_keys(), kTools);
  ParsedFunctionTool parsed;
  const std::string declared = check_function_name(tool, kTools);
  parsed.engine_name = flatten_tool_identity({declared, namespace_name}, registry, kTools);

  std::string description;
  if (const Json* value = present_member(tool, "description")) {
    if (!value->is_string()) throw_invalid_request("function description must be a string", kTools);
    description = value->get<std::string>();
  }
  // The engine definition has a single description, so the namespace text is put in front of the
  // function's own: "CRM tools" and "Find a customer" are joined by a blank line. If only one of
  // them is given, it stands alone.
  std::string combined = description;
  if (!namespace_description.empty()) {
    combined = namespace_description;
    if (!description.empty()) combined += "\n\n" + description;
  }

  // The default for a function without parameters, held once as JSON for the echo and once as text
  // for the engine. The two must describe the same schema, so change them together.
  SortedJson schema = SortedJson{{"type", "object"}, {"properties", SortedJson::object()}};
  std::string schema_text = R"({"type":"object","properties":{}})";
  if (const Json* value = present_member(tool, "parameters")) {
    if (!value->is_object()) throw_invalid_request("function parameters must be a JSON object", kTools);
    schema = SortedJson(*value);
    schema_text = dump_compact(*value);
  }
  // An explicit false is accepted and only true is refused, which is why the echo below can state
  // strict as false in every case.
  if (const Json* value = present_member(tool, "strict")) {
    if (!value->is_boolean()) throw_invalid_request("function strict must be a boolean", kTools);
    if (value->get<bool>()) {
      throw_invalid_request(
          "strict function schema enforcement requires constrained decoding, which the Engine "
          "does not provide",
          kTools, "strict_tools_not_supported");
    }
  }
  // The pointer is kept so that the echo can tell an explicit false, which is repeated, from a
  // missing member, which is left out.
  const Json* defer = present_member(tool, "defer_loading");
  if (defer != nullptr) {
    if (!defer->is_boolean()) throw_invalid_request("function defer_loading must be a boolean", kTools);
    if (defer->get<bool>()) {
      throw_invalid_request("deferred tool loading is not supported", kTools, "deferred_tools_not_supported");
    }
  }
  // The list must contain "direct"; other strings may stand beside it. An empty array is refused,
  // because nothing in it sets the flag. The loop has no early exit, so a non-string entry after
  // "direct" is still caught.
  const Json* callers = present_member(tool, "allowed_callers");
  if (callers != nullptr) {
    if (!callers->is_array()) throw_invalid_request("function allowed_callers must be an array", kTools);
    bool direct = false;
    for (const Json& entry : *callers) {
      if (!entry.is_string()) {
        throw_invalid_request("function allowed_callers entries must be strings", kTools);
      }
      direct = direct || entry == "direct";
    }
    if (!direct) {
      throw_invalid_request("function allowed_callers must permit direct invocation", kTools,
                            "tool_caller_not_supported");
    }
  }
  // Refused whatever its value holds, since the engine could not enforce it.
  if (present_member(tool, "output_schema") != nullptr) {
    throw_invalid_request("function output_schema cannot be enforced", kTools,
                          "tool_output_schema_not_supported");
  }

  parsed.definition.name = parsed.engine_name;
  parsed.definition.description = std::move(combined);
  parsed.definition.parameters = std::move(schema_text);
  parsed.echo = SortedJson{
      {"type", "function"}, {"name", declared}, {"parameters", std::move(schema)}, {"strict", false}};
  // Echoes the function's own description, without the namespace text that was merged in for the
  // engine.
  if (!description.empty()) parsed.echo["description"] = description;
  if (callers != nullptr) parsed.echo["allowed_callers"] = SortedJson(*callers);
  if (defer != nullptr) parsed.echo["defer_loading"] = false;
  return parsed;
}

// The registry accepts the same identity twice, so this set is what catches a function declared
// twice. It holds flattened names across the whole tools array, inside and outside namespaces. The
// definition moves into the request and the echo is returned, because only the caller knows
// whether it belongs at the top level or inside a namespace.
SortedJson check_duplicate_tool(std::unordered_set<std::string>& declared, OpenAIResponsesRequest& record,
                                ParsedFunctionTool parsed) {
  if (!declared.insert(parsed.engine_name).second) {
    throw_invalid_request("duplicate function tool identity: " + parsed.engine_name, kTools,
                          "duplicate_tool_name");
  }
  record.request.tools.push_back(std::move(parsed.definition));
  // The explicit move is needed because returning a member of a parameter would otherwise copy it.
  return std::move(parsed.echo);
}

// Without tools the record keeps its empty tool list and empty echo. Otherwise the request gets
// one flat list, while the echo keeps the nesting and order the client sent.
void parse_responses_tools(const Json& body, OpenAIResponsesRequest& record) {
  const Json* tools = present_member(body, "tools");
  if (tools == nullptr) return;
  if (!tools->is_array()) throw_invalid_request("tools must be an array", kTools);
  std::unordered_set<std::string> declared;
  std::unordered_set<std::string> namespaces;
  for (const Json& entry : *tools) {
    if (!is_typed_object(entry)) {
      throw_invalid_request("tools entries must be objects with a string type", kTools);
    }
    const std::string& type = type_of(entry);
    if (type == "function") {
      ParsedFunctionTool parsed =
          parse_responses_function_tool(entry, std::nullopt, {}, record.function_identities);
      record.tools_echo.push_back(check_duplicate_tool(declared, record, std::move(parsed)));
    } else if (type == "namespace") {
      reject_unsupported_members(entry, namespace_tool_keys(), kTools);
      std::string name = parse_namespace_name(entry);
      // A namespace may appear only once, even if its second entry declares different functions.
      if (!namespaces.insert(name).second) {
        throw_invalid_request("duplicate namespace tool name: " + name, kTools, "duplicate_tool_name");
      }
      std::string description;
      if (const Json* value = present_member(entry, "description")) {
        if (!value->is_string()) throw_invalid_request("namespace description must be a string", kTools);
        description = value->get<std::string>();
      }
      const Json* nested = present_member(entry, "tools");
      // The array is required but may be empty; the namespace is then echoed and adds no function.
      if (nested == nullptr || !nested->is_array()) {
        throw_invalid_request("namespace tools must contain a tools array", kTools);
      }
      SortedJson echo{{"type", "namespace"}, {"name", name}, {"tools", SortedJson::array()}};
      if (!description.empty()) echo["description"] = description;
      for (const Json& function : *nested) {
        if (!is_typed_object(function)) {
          throw_invalid_request("namespace tool entries must be objects with a string type", kTools);
        }
        // Only functions may be nested, so a namespace inside a namespace is refused and
        // flattening never has more than two parts to join.
        if (type_of(function) != "function") {
          throw_invalid_request(
              "nested tool type '" + type_of(function) + "' cannot be represented by the Engine", kTools,
              "tool_type_not_supported");
        }
        // The namespace name and description are handed down here; a top-level function passes
        // nullopt and an empty text instead.
        ParsedFunctionTool parsed =
            parse_responses_function_tool(function, name, description, record.function_identities);
        echo["tools"].push_back(check_duplicate_tool(declared, record, std::move(parsed)));
      }
      record.tools_echo.push_back(std::move(echo));
    } else {
      throw_invalid_request("tool type '" + type + "' requires an executor that Drelix does not provide",
                            kTools, "tool_type_not_supported");
    }
  }
}

// Without a choice only the echo is set, and the request's tool_choice keeps its default.
void parse_responses_tool_choice(const Json& body, OpenAIResponsesRequest& record) {
  const Json* choice = present_member(body, "tool_choice");
  if (choice == nullptr) {
    record.tool_choice_echo = "auto";
    return;
  }
  if (choice->is_string()) {
    const auto& word = choice->get_ref<const std::string&>();
    if (word == "auto" || word == "none") {
      record.request.tool_choice = word == "auto" ? ToolChoice::Auto : ToolChoice::None;
      record.tool_choice_echo = word;
      return;
    }
    // Handled apart from other words so that a valid but unsupported choice gets its own code,
    // while a misspelt one is reported as malformed.
    if (word == "required") {
      throw_invalid_request("tool_choice 'required' cannot be guaranteed by the Engine", kToolChoice,
                            "tool_choice_not_supported");
    }
    throw_invalid_request("tool_choice must be 'auto', 'none', or a supported object", kToolChoice);
  }
  if (!is_typed_object(*choice)) {
    throw_invalid_request("tool_choice must be a string or typed object", kToolChoice);
  }
  // A choice that names one function, such as type "function" with a name, ends here too.
  if (type_of(*choice) != "allowed_tools") {
    throw_invalid_request("named or hosted tool_choice cannot be enforced", kToolChoice,
                          "tool_choice_not_supported");
  }
  // The restriction takes effect by removing tools from the request; its tool_choice value is not
  // touched. The client's object is echoed unchanged once it has passed.
  parse_responses_allowed_tools(*choice, record);
  record.tool_choice_echo = SortedJson(*choice);
}

// Expects record.request.tools to hold the declared functions already; with an empty list every
// entry would be refused as undeclared.
void parse_responses_allowed_tools(const Json& choice, OpenAIResponsesRequest& record) {
  reject_unsupported_members(choice, allowed_tools_keys(), kToolChoice);
  auto mode = choice.find("mode");
  if (mode == choice.end() || !mode->is_string()) {
    throw_invalid_request("allowed_tools tool_choice must contain a string mode", kToolChoice);
  }
  if (*mode != "auto") {
    throw_invalid_request("allowed_tools mode 'required' cannot be enforced", kToolChoice,
                          "tool_choice_not_supported");
  }
  auto tools = choice.find("tools");
  if (tools == choice.end() || !tools->is_array()) {
    throw_invalid_request("allowed_tools tool_choice must contain a tools array", kToolChoice);
  }
  std::unordered_set<std::string> declared;
  // These are flattened names, so each entry below has to be flattened before it can be looked up.
  for (const ToolDefinition& tool : record.request.tools) declared.insert(tool.name);
  std::vector<std::string> allowed;
  for (const Json& entry : *tools) {
    // The order matters: type_of runs only when the entry is known to have a string type.
    if (!is_typed_object(entry) || type_of(entry) != "function") {
      throw_invalid_request("allowed_tools only supports function entries", kToolChoice,
                            "tool_choice_not_supported");
    }
    reject_unsupported_members(entry, allowed_tools_entry_keys(), kToolChoice);
    FunctionIdentity identity{check_function_name(entry, kToolChoice),
                              parse_tool_namespace(entry, kToolChoice)};
    // Uses the same registry as the declarations. For a declared "find" in namespace "crm", an
    // entry with that name and namespace matches, while a bare "crm__find" is a different identity
    // under the same flat name and is refused as a collision.
    std::string engine_name = flatten_tool_identity(identity, record.function_identities, kToolChoice);
    if (declared.count(engine_name) == 0) {
      // Shows the dotted form, "crm.find", so that the message keeps the client's namespace and
      // name apart.
      const std::string shown =
          identity.namespace_name ? *identity.namespace_name + "." + identity.name : identity.name;
      throw_invalid_request("allowed_tools references undeclared function '" + shown + "'", kToolChoice,
                            "invalid_tool_choice");
    }
    allowed.push_back(std::move(engine_name));
  }
  // Only the engine's list is narrowed; tools_echo is not passed and still shows each declared
  // tool.
  retain_allowed_tools(record.request.tools, allowed);
}

}  // namespace drelix::serve
