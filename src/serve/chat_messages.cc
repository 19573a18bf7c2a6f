/*
 * Turns the messages array into RequestMessage values, in array order, and stops at the first bad
 * element by throwing. parse_chat_messages checks the array and passes elements one by one to
 * parse_chat_message_role, which maps the role word, checks the name and then takes one of three
 * paths: tool, assistant, or plain (system, developer, user). The helpers share no mutable state;
 * they read the JSON element and fill the message passed by reference. On these paths the role is
 * stored before parse_chat_content runs, because that call expects it to be set.
 */
#include "serve/chat_messages.h"

#include <string>
#include <vector>

#include "serve/api_error.h"
#include "serve/chat_tools.h"
#include "serve/json_fields.h"

namespace drelix::serve {
namespace {

const std::string kParam = "messages";

// Does not return, and the callers depend on it: they dereference a pointer or iterator right
// after the check that refuses its missing case, without an else branch.
[[noreturn]] void refuse(std::string message, std::string code = {}) {
  throw_invalid_request(std::move(message), kParam, std::move(code));
}

std::string at(std::size_t index) { return std::to_string(index); }

const Json* member(const Json& object, const char* key) { return present_member(object, key); }

// The type check applies whatever the role, but the emptiness check is skipped for tool messages,
// including those sent as "function". So a user message with name "" passes, and one with name
// "ann" is refused.
void check_message_name(const Json& element, MessageRole role, bool tool_like) {
  const Json* name = member(element, "name");
  if (name == nullptr) return;
  if (!name->is_string()) refuse("message name must be a string");
  if (!tool_like && role != MessageRole::Tool && !name->get_ref<const std::string&>().empty()) {
    refuse(
        "a non-empty message name changes participant identity, which Drelix's chat template "
        "cannot represent",
        "message_name_not_supported");
  }
}

// Runs for roles other than assistant, tool included. A function_call is refused whatever its
// type, while an empty reasoning string is tolerated and dropped, so clients that send blank
// fields are not turned away.
void check_assistant_only_fields(const Json& element) {
  if (member(element, "function_call") != nullptr) {
    refuse("function_call is only valid on assistant messages");
  }
  for (const char* key : {"reasoning", "reasoning_content"}) {
    const Json* value = member(element, key);
    if (value == nullptr) continue;
    if (!value->is_string()) refuse(std::string(key) + " must be a string");
    if (!value->get_ref<const std::string&>().empty()) {
      refuse(std::string(key) + " is only valid on assistant messages");
    }
  }
}

// Reached by assistant and plain messages only, since tool messages return earlier. An empty id is
// accepted and not stored.
void check_tool_call_id_placement(const Json& element) {
  const Json* id = member(element, "tool_call_id");
  if (id == nullptr) return;
  if (!id->is_string()) refuse("tool_call_id must be a string");
  if (!id->get_ref<const std::string&>().empty()) {
    refuse("a non-empty tool_call_id is only valid on tool messages");
  }
}

// An empty array counts as no calls and passes. The caller supplies the text for the non-empty
// case because tool and plain messages word it differently.
void check_message_tool_calls(const Json& element, const char* non_empty_message) {
  const Json* calls = member(element, "tool_calls");
  if (calls == nullptr) return;
  if (!calls->is_array()) refuse("tool_calls must be an array");
  if (!calls->empty()) refuse(non_empty_message);
}

void parse_chat_tool_message(const Json& element, RequestMessage& message, bool function_role,
                             std::size_t index) {
  (void)index;
  check_message_tool_calls(element, "tool messages cannot contain tool_calls");
  const Json* id = member(element, "tool_call_id");
  // The word "tool" demands a string id, though an empty string is enough here. The older word
  // "function" may omit the id, which then keeps its default in the message, but an id that is
  // given must still be a string.
  if (!function_role) {
    if (id == nullptr || !id->is_string()) refuse("tool messages must contain a string tool_call_id");
  } else if (id != nullptr && !id->is_string()) {
    refuse("tool_call_id must be a string");
  }
  const Json* content = member(element, "content");
  if (content == nullptr) refuse("tool messages must contain content");
  // Must precede parse_chat_content, which expects the role to be set already.
  message.role = MessageRole::Tool;
  if (id != nullptr) message.tool_call_id = id->get<std::string>();
  parse_chat_content(*content, message, index);
}

// A missing list yields an empty vector, not an error. Entries keep their order, and one bad entry
// rejects the whole request instead of being skipped.
std::vector<ToolCall> parse_chat_tool_calls(const Json& element, std::size_t index) {
  std::vector<ToolCall> calls;
  const Json* list = member(element, "tool_calls");
  if (list == nullptr) return calls;
  if (!list->is_array()) refuse("assistant message " + at(index) + " tool_calls must be an array");
  for (const Json& entry : *list) {
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    // The tests short-circuit from left to right, so id is dereferenced only once the entry is
    // known to be an object that has the key.
    if (!entry.is_object() || id == entry.end() || !id->is_string()) {
      refuse("tool_calls entries must contain a string id");
    }
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || *type != "function") {
      refuse("only function tool_calls are supported", "tool_type_not_supported");
    }
    auto function = entry.find("function");
    if (function == entry.end() || !function->is_object()) {
      refuse("tool_calls entries must contain a function object");
    }
    // Arguments stay the text the client sent: "{\"a\":1}" is stored as that string. They are not
    // parsed here, so text that is not JSON gets past this check too.
    auto arguments = function->find("arguments");
    if (arguments == function->end() || !arguments->is_string()) {
      refuse("function tool_calls must contain string arguments");
    }
    ToolCall call;
    call.name = check_function_name(*function, kParam);
    call.id = id->get<std::string>();
    call.arguments = arguments->get<std::string>();
    calls.push_back(std::move(call));
  }
  return calls;
}

// Puts the legacy call in front of the tool_calls already stored: calls A and B plus function_call
// F give F, A, B. The legacy form carries no id, so the id keeps its default.
void parse_chat_function_call(const Json& element, std::size_t index, RequestMessage& message) {
  const Json* call = member(element, "function_call");
  if (call == nullptr) return;
  if (!call->is_object()) refuse("assistant message " + at(index) + " function_call must be an object");
  auto arguments = call->find("arguments");
  if (arguments == call->end() || !arguments->is_string()) {
    refuse("assistant function_call must contain string arguments");
  }
  ToolCall legacy;
  legacy.name = check_function_name(*call, kParam);
  legacy.arguments = arguments->get<std::string>();
  message.tool_calls.insert(message.tool_calls.begin(), std::move(legacy));
}

// Accepts two spellings of the same text and refuses only when both are non-empty and differ. "x"
// with "" gives "x", "x" with "x" gives "x", and "x" with "y" is a conflict. With neither given,
// reasoning becomes empty.
void parse_chat_reasoning(const Json& element, std::size_t index, RequestMessage& message) {
  std::string given[2];
  const char* keys[2] = {"reasoning_content", "reasoning"};
  for (int i = 0; i < 2; ++i) {
    const Json* value = member(element, keys[i]);
    if (value == nullptr) continue;
    if (!value->is_string()) {
      refuse("assistant message " + at(index) + " " + keys[i] + " must be a string");
    }
    given[i] = value->get<std::string>();
  }
  if (!given[0].empty() && !given[1].empty() && given[0] != given[1]) {
    refuse("conflicting assistant reasoning and reasoning_content values", "conflicting_template_option");
  }
  message.reasoning = !given[1].empty() ? given[1] : given[0];
}

void parse_chat_assistant_extras(const Json& element, std::size_t index, RequestMessage& message) {
  if (member(element, "audio") != nullptr) {
    refuse(
        "assistant audio history requires resolving a previous audio response, which Drelix "
        "cannot provide",
        "assistant_history_not_supported");
  }
  message.role = MessageRole::Assistant;
  // This assignment replaces the whole vector, so it has to come before parse_chat_function_call,
  // which inserts into it. Swapping the two would lose the legacy call.
  message.tool_calls = parse_chat_tool_calls(element, index);
  parse_chat_function_call(element, index, message);
  parse_chat_reasoning(element, index, message);
  // Content is optional for assistant messages only, so a turn holding nothing but tool calls
  // passes. The refusal text goes in after the content: content "Hi" with refusal "No" ends with a
  // part "No" labelled "refusal".
  if (const Json* content = member(element, "content")) parse_chat_content(*content, message, index);
  if (const Json* refusal = member(element, "refusal")) {
    if (!refusal->is_string()) refuse("assistant refusal must be a string");
    if (!refusal->get_ref<const std::string&>().empty()) {
      ContentPart part;
      part.text = refusal->get<std::string>();
      part.type_label = "refusal";
      message.content.push_back(std::move(part));
    }
  }
}

}  // namespace

// Matching is exact and case-sensitive, so "User" is refused. "function" shares the Tool role,
// which means a caller that must tell the two apart has to keep the original word.
MessageRole parse_chat_role(const std::string& word) {
  if (word == "system") return MessageRole::System;
  if (word == "developer") return MessageRole::Developer;
  if (word == "user") return MessageRole::User;
  if (word == "assistant") return MessageRole::Assistant;
  if (word == "tool" || word == "function") return MessageRole::Tool;
  refuse("unsupported role: " + word, "unsupported_role");
}

RequestMessage parse_chat_message_role(const Json& element, std::size_t index) {
  auto role_it = element.is_object() ? element.find("role") : element.end();
  if (!element.is_object() || role_it == element.end() || !role_it->is_string()) {
    refuse("message " + at(index) + " must be an object with a string role");
  }
  const auto& word = role_it->get_ref<const std::string&>();
  const MessageRole role = parse_chat_role(word);
  const bool function_role = word == "function";
  check_message_name(element, role, function_role);
  if (function_role) check_function_name(element, kParam);
  RequestMessage message;
  // Sits ahead of the tool branch so that tool messages are covered by it as well.
  if (role != MessageRole::Assistant) check_assistant_only_fields(element);
  if (role == MessageRole::Tool) {
    parse_chat_tool_message(element, message, function_role, index);
    return message;
  }
  check_tool_call_id_placement(element);
  if (role == MessageRole::Assistant) {
    parse_chat_assistant_extras(element, index, message);
    return message;
  }
  check_message_tool_calls(element, "non-empty tool_calls are only valid on assistant messages");
  const Json* content = member(element, "content");
  if (content == nullptr) refuse("message " + at(index) + " must have content");
  message.role = role;
  parse_chat_content(*content, message, index);
  return message;
}

// Calls find on the body, so the caller must have established that it is an object. Messages are
// appended as they are parsed; after a throw the request may hold the earlier ones and should be
// discarded.
void parse_chat_messages(const Json& body, GenerationRequest& request) {
  auto it = body.find("messages");
  if (it == body.end()) refuse("missing required field: messages");
  if (!it->is_array() || it->empty()) refuse("messages must be a non-empty array");
  for (std::size_t i = 0; i < it->size(); ++i) {
    request.messages.push_back(parse_chat_message_role((*it)[i], i));
  }
}

}  // namespace drelix::serve
