#include "serve/anthropic_tools.h"

#include <algorithm>
#include <set>

#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {
namespace {

bool is_tool_result(const UserBlock& block) { return std::holds_alternative<ToolResultBlock>(block); }

bool mergeable(MessageRole role) { return role == MessageRole::User || role == MessageRole::Assistant; }

void refuse_tool(std::string message, const char* code) {
  throw_invalid_request(std::move(message), "tools", code);
}

}  // namespace

std::string check_anthropic_tool_name(const Json& object, const std::string& param) {
  auto name = object.is_object() ? object.find("name") : object.end();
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
    choice.name = check_anthropic_tool_name(*value, param);
  } else {
    throw_invalid_request("unsupported tool_choice type: " + word, param);
  }
  choice.disable_parallel_tool_use = json_bool(*value, "disable_parallel_tool_use", false);
  return choice;
}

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
      if (!custom_names.insert(definition.name).second) {
        throw_invalid_request("duplicate tool name: " + definition.name, param);
      }
      if (const Json* description = present_member(entry, "description")) {
        if (!description->is_string()) throw_invalid_request("tool description must be a string", param);
        definition.description = description->get<std::string>();
      }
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
    flag("eager_input_streaming", "tool eager_input_streaming must be a boolean");
    if (const Json* callers = present_member(entry, "allowed_callers")) {
      if (!callers->is_array()) throw_invalid_request("tool allowed_callers must be an array", param);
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
  const AnthropicToolChoice choice = parse_anthropic_tool_choice(body);
  std::vector<AnthropicTool> tools = parse_anthropic_tools(body);
  const std::string param = "tool_choice";
  if (choice.kind == AnthropicToolChoiceKind::Tool) {
    const bool declared = std::any_of(tools.begin(), tools.end(), [&](const AnthropicTool& t) {
      return t.definition.name == choice.name;
    });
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
        "tool_choice.type='any' requires at least one tool call, which Drelix cannot guarantee",
        param, "tool_choice_not_supported");
  }
  const bool none = choice.kind == AnthropicToolChoiceKind::None;
  request.tool_choice = none ? ToolChoice::None : ToolChoice::Auto;
  for (AnthropicTool& tool : tools) {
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
      refuse_tool("strict=true requires generated tool input to satisfy the declared JSON Schema, "
                  "which Drelix cannot guarantee",
                  "strict_tools_not_supported");
    }
    if (tool.defer_loading) {
      refuse_tool("defer_loading=true requires a deferred tool loader that Drelix does not provide",
                  "deferred_tools_not_supported");
    }
    if (tool.allowed_callers &&
        std::find(tool.allowed_callers->begin(), tool.allowed_callers->end(), "direct") ==
            tool.allowed_callers->end()) {
      refuse_tool("tool allowed_callers excludes direct model calls, and Drelix provides no alternate caller",
                  "tool_caller_not_supported");
    }
    request.tools.push_back(std::move(tool.definition));
  }
  if (!none && choice.disable_parallel_tool_use && !request.tools.empty()) {
    throw_invalid_request(
        "disable_parallel_tool_use=true requires at most one tool call, which Drelix cannot guarantee",
        param, "parallel_tool_use_not_supported");
  }
}

ToolCall parse_tool_use_block(const Json& block) {
  ToolCall call;
  call.id = require_history_string(block, "id", "tool_use block");
  call.name = check_anthropic_tool_name(block, "messages");
  const Json* input = present_member(block, "input");
  if (input == nullptr || !input->is_object()) {
    throw_invalid_request("tool_use blocks must contain an input object", "messages");
  }
  call.arguments = dump_compact(*input);
  return call;
}

void merge_request_message(RequestMessage& target, RequestMessage message) {
  if (target.cache_breakpoint && !target.content.empty()) {
    target.content.back().cache_breakpoint = target.cache_breakpoint;
    target.cache_breakpoint.reset();
  }
  for (ContentPart& part : message.content) target.content.push_back(std::move(part));
  for (ToolCall& call : message.tool_calls) target.tool_calls.push_back(std::move(call));
  target.reasoning += message.reasoning;
  target.cache_breakpoint = message.cache_breakpoint;
}

void append_request_message(std::vector<RequestMessage>& messages, RequestMessage message) {
  if (!messages.empty() && messages.back().role == message.role && mergeable(message.role)) {
    merge_request_message(messages.back(), std::move(message));
  } else {
    messages.push_back(std::move(message));
  }
}

std::vector<AnthropicTurn> merge_consecutive_turns(std::vector<AnthropicTurn> turns) {
  std::vector<AnthropicTurn> merged;
  merged.reserve(turns.size());
  for (AnthropicTurn& turn : turns) {
    if (!merged.empty() && merged.back().role == turn.role && mergeable(turn.role)) {
      AnthropicTurn& previous = merged.back();
      if (turn.role == MessageRole::User) {
        for (UserBlock& block : turn.blocks) previous.blocks.push_back(std::move(block));
      } else {
        merge_request_message(previous.message, std::move(turn.message));
      }
      continue;
    }
    merged.push_back(std::move(turn));
  }
  return merged;
}

void check_tool_result_pairing(std::vector<AnthropicTurn>& turns) {
  std::vector<std::size_t> result_counts(turns.size(), 0);
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const AnthropicTurn& turn = turns[t];
    std::set<std::string> seen;
    if (turn.role == MessageRole::User) {
      bool other_seen = false;
      for (const UserBlock& block : turn.blocks) {
        if (!is_tool_result(block)) {
          other_seen = true;
          continue;
        }
        if (other_seen) {
          throw_invalid_anthropic_history(
              "tool_result blocks must precede all text and image blocks in a user message");
        }
        const std::string& id = std::get<ToolResultBlock>(block).tool_use_id;
        if (!seen.insert(id).second) {
          throw_invalid_anthropic_history("duplicate tool_result for tool_use id '" + id + "'");
        }
        ++result_counts[t];
      }
    } else if (turn.role == MessageRole::Assistant) {
      for (const ToolCall& call : turn.message.tool_calls) {
        if (!seen.insert(call.id).second) {
          throw_invalid_anthropic_history("duplicate tool_use id '" + call.id + "' in one assistant message");
        }
      }
    }
  }

  std::vector<bool> paired(turns.size(), false);
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const std::vector<ToolCall>& calls = turns[t].message.tool_calls;
    if (turns[t].role != MessageRole::Assistant || calls.empty()) continue;
    if (t + 1 >= turns.size() || turns[t + 1].role != MessageRole::User) {
      throw_invalid_anthropic_history("tool_result for visible tool_use id '" + calls.front().id +
                                      "' must immediately follow its assistant message");
    }
    std::vector<UserBlock>& blocks = turns[t + 1].blocks;
    const std::size_t results = result_counts[t + 1];
    for (std::size_t b = 0; b < results; ++b) {
      const std::string& id = std::get<ToolResultBlock>(blocks[b]).tool_use_id;
      const bool known = std::any_of(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == id; });
      if (!known) throw_invalid_anthropic_history("unknown tool_result id '" + id + "' after visible assistant tool_use");
    }
    std::vector<UserBlock> rebuilt;
    rebuilt.reserve(blocks.size());
    for (const ToolCall& call : calls) {
      auto match = std::find_if(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(results),
                                [&](const UserBlock& b) { return std::get<ToolResultBlock>(b).tool_use_id == call.id; });
      if (match == blocks.begin() + static_cast<std::ptrdiff_t>(results)) {
        throw_invalid_anthropic_history("missing tool_result for visible tool_use id '" + call.id + "'");
      }
      rebuilt.push_back(std::move(*match));
    }
    for (std::size_t b = results; b < blocks.size(); ++b) rebuilt.push_back(std::move(blocks[b]));
    blocks = std::move(rebuilt);
    paired[t + 1] = true;
  }

  for (std::size_t t = 1; t < turns.size(); ++t) {
    if (turns[t].role == MessageRole::User && result_counts[t] > 0 && !paired[t]) {
      throw_invalid_anthropic_history("tool_result id '" +
                                      std::get<ToolResultBlock>(turns[t].blocks.front()).tool_use_id +
                                      "' does not immediately follow a visible assistant tool_use");
    }
  }
}

void emit_anthropic_messages(std::vector<AnthropicTurn> turns, GenerationRequest& request) {
  for (AnthropicTurn& turn : turns) {
    if (turn.role != MessageRole::User) {
      append_request_message(request.messages, std::move(turn.message));
      continue;
    }
    RequestMessage user;
    user.role = MessageRole::User;
    for (UserBlock& block : turn.blocks) {
      if (auto* result = std::get_if<ToolResultBlock>(&block)) {
        RequestMessage tool;
        tool.role = MessageRole::Tool;
        tool.tool_call_id = std::move(result->tool_use_id);
        tool.content = std::move(result->content);
        tool.tool_error = result->is_error;
        if (result->cache_ttl) tool.cache_breakpoint = CacheBreakpoint{0, kEvidenceExplicit, *result->cache_ttl};
        request.messages.push_back(std::move(tool));
      } else {
        user.content.push_back(std::move(std::get<ContentPart>(block)));
      }
    }
    if (!user.content.empty() || turn.blocks.empty()) {
      append_request_message(request.messages, std::move(user));
    }
  }
}

}  // namespace drelix::serve
