/*
 * Validates replayed function calls, their outputs and reasoning, and turns each into two forms:
 * the data for the prompt and a canonical JSON Item. The parse functions work on one Item at a
 * time and throw on the first problem, so a returned pair is complete. AssistantInputRun then
 * gathers the assistant side across Items: the caller adds pieces in order and must call flush
 * before a message of another role and at the end of the input, or the gathered pieces are missing
 * from the list or out of place. Whether outputs match their calls is not decided here, since that
 * needs the whole history.
 */
#include "serve/responses_history.h"

#include "serve/api_error.h"
#include "serve/chat_tools.h"
#include "serve/json_fields.h"
#include "serve/responses_input.h"
#include "serve/responses_tools.h"

namespace drelix::serve {
namespace {

const std::string kInput = "input";

[[noreturn]] void refuse(const std::string& message, const std::string& code = {}) {
  throw_invalid_request(message, kInput, code);
}

const KeySet& function_call_keys() {
  static const KeySet keys{"id", "type", "call_id", "name", "arguments", "status", "caller", "namespace"};
  return keys;
}

const KeySet& function_call_output_keys() {
  static const KeySet keys{"id", "type", "call_id", "output", "status", "caller", "name", "namespace"};
  return keys;
}

std::string call_id_of(const Json& item, const std::string& message) {
  auto it = item.find("call_id");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) refuse(message);
  return it->get<std::string>();
}

// A missing status is accepted as completed. Any other value, including one that is not a string,
// compares unequal and is refused.
void check_completed(const Json& item, const std::string& message, const std::string& code) {
  const Json* status = present_member(item, "status");
  if (status != nullptr && *status != "completed") refuse(message, code);
}

// The identity an Item names, flattened and registered.
std::pair<FunctionIdentity, std::string> item_identity(const Json& item, FunctionIdentityRegistry& registry) {
  FunctionIdentity identity{check_function_name(item, kInput), parse_tool_namespace(item, kInput)};
  // Flattened before identity is moved into the returned pair. The flat name goes to the engine,
  // while the identity itself is kept for writing the canonical Item.
  std::string engine_name = flatten_tool_identity(identity, registry, kInput);
  return {std::move(identity), std::move(engine_name)};
}

}  // namespace

std::pair<ToolCall, SortedJson> parse_function_call_item(const Json& item,
                                                         FunctionIdentityRegistry& registry) {
  reject_unsupported_members(item, function_call_keys(), kInput);
  // The key set lists caller so that the member check lets it through and it gets this more
  // precise error code.
  if (present_member(item, "caller") != nullptr) {
    refuse("function_call.caller is not supported", "tool_relationship_not_supported");
  }
  ToolCall call;
  call.id = call_id_of(item, "function_call must contain a non-empty call_id");
  auto [identity, engine_name] = item_identity(item, registry);
  call.name = std::move(engine_name);
  auto arguments = item.find("arguments");
  if (arguments == item.end() || !arguments->is_string()) {
    refuse("function_call arguments must be a JSON string");
  }
  call.arguments = arguments->get<std::string>();
  // The client's text is kept as sent; it only has to be a JSON object.
  // Validated without building a document, so its nesting costs no stack.
  const auto first = call.arguments.find_first_not_of(" \t\n\r");
  // The first character is tested because accept takes any JSON value: [1] is valid JSON but no
  // object. Text such as {"a": passes that test and then fails accept. Leading whitespace is
  // skipped, so " {}" is fine.
  if (first == std::string::npos || call.arguments[first] != '{' || !SortedJson::accept(call.arguments)) {
    refuse("function_call arguments must encode a JSON object");
  }
  check_completed(item, "partial function_call Items cannot be represented in model history",
                  "partial_tool_call_not_supported");
  // status can be written as a constant because check_completed has already refused anything else.
  // The arguments stay a string here too, not a nested object.
  SortedJson canonical{{"id", input_item_id(item, "fc")},
                       {"type", "function_call"},
                       {"status", "completed"},
                       {"call_id", call.id},
                       {"arguments", call.arguments}};
  write_function_identity(canonical, identity);
  return {std::move(call), std::move(canonical)};
}

// Builds a Tool message that carries the call_id, an optional engine name and the content. The
// name has to go through the same flattening as in parse_function_call_item, because the pairing
// check later compares the two flat names.
std::pair<RequestMessage, SortedJson> parse_function_call_output_item(const Json& item,
                                                                      FunctionIdentityRegistry& registry) {
  reject_unsupported_members(item, function_call_output_keys(), kInput);
  if (present_member(item, "caller") != nullptr) {
    refuse("function_call_output.caller is not supported", "tool_relationship_not_supported");
  }
  RequestMessage message;
  message.role = MessageRole::Tool;
  message.tool_call_id = call_id_of(item, "function_call_output must contain a non-empty call_id");
  auto output = item.find("output");
  if (output == item.end()) refuse("function_call_output must contain output");
  check_completed(item, "partial function_call_output Items cannot be represented in model history",
                  "partial_tool_result_not_supported");

  std::optional<FunctionIdentity> identity;
  // Without a name, message.name stays unset and the pairing check relies on call_id alone. A
  // namespace by itself names no function, so it is refused.
  if (present_member(item, "name") == nullptr) {
    if (present_member(item, "namespace") != nullptr) {
      refuse("function_call_output.namespace requires function_call_output.name", "invalid_tool_history");
    }
  } else {
    auto [named, engine_name] = item_identity(item, registry);
    identity = std::move(named);
    message.name = std::move(engine_name);
  }

  // A plain string always gives one text part, even when it is empty, so "" passes the check for
  // empty content below while [] does not. No source part is passed, as a string has no place for
  // a cache breakpoint.
  if (output->is_string()) {
    message.content.push_back(make_input_text_part(output->get<std::string>(), nullptr));
  } else if (output->is_array()) {
    for (const Json& part : *output) {
      // find is called only on objects, and the object test comes first in the condition, so
      // type_it is not dereferenced for a part of another kind.
      auto type_it = part.is_object() ? part.find("type") : part.end();
      if (!part.is_object() || type_it == part.end() || !type_it->is_string()) {
        refuse("function_call_output content parts must have a string type");
      }
      const std::string& type = type_it->get_ref<const std::string&>();
      if (type == "input_text") {
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) {
          refuse("tool result input_text must contain a string text");
        }
        message.content.push_back(make_input_text_part(text->get<std::string>(), &part));
      } else if (type == "input_image") {
        ContentPart image;
        image.kind = ContentKind::Image;
        image.type_label = "input_image";
        image.source = parse_input_image(part);
        mark_cache_breakpoint(image, part);
        message.content.push_back(std::move(image));
      } else if (type == "input_file") {
        refuse("tool result input_file requires a Files API", "file_inputs_not_supported");
      } else {
        refuse("unsupported function_call_output content type: " + type, "modality_not_supported");
      }
    }
  } else {
    refuse("function_call_output output must be a string or content array");
  }
  if (message.content.empty()) refuse("function_call_output content must not be empty");

  // The output is stored as the client sent it, not rebuilt from the parsed parts.
  SortedJson canonical{{"id", input_item_id(item, "fco")},
                       {"type", "function_call_output"},
                       {"status", "completed"},
                       {"call_id", message.tool_call_id},
                       {"output", SortedJson(*output)}};
  if (identity) write_function_identity(canonical, *identity);
  return {std::move(message), std::move(canonical)};
}

// Joins the text of the parts with nothing between them, so parts "ab" and "c" give "abc". Only
// this text reaches the model; summary and encrypted_content are carried in the canonical Item
// alone.
std::pair<std::string, SortedJson> parse_reasoning_item(const Json& item) {
  const Json* encrypted = present_member(item, "encrypted_content");
  if (encrypted != nullptr && !encrypted->is_string()) {
    refuse("reasoning encrypted_content must be a string");
  }
  const Json* summary = present_member(item, "summary");
  if (summary != nullptr && !summary->is_array()) refuse("reasoning summary must be an array");
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) refuse("reasoning Item must contain a content array");
  std::string text;
  SortedJson parts = SortedJson::array();
  for (const Json& part : *content) {
    auto type = part.is_object() ? part.find("type") : part.end();
    auto part_text = part.is_object() ? part.find("text") : part.end();
    if (!part.is_object() || type == part.end() || *type != "reasoning_text" || part_text == part.end() ||
        !part_text->is_string()) {
      refuse("reasoning content only supports reasoning_text parts");
    }
    text += part_text->get_ref<const std::string&>();
    parts.push_back(SortedJson{{"type", "reasoning_text"}, {"text", part_text->get<std::string>()}});
  }
  // Empty text is refused only when a summary or encrypted content shows that there was reasoning
  // that cannot be replayed. An Item with content [] and no summary passes and yields an empty
  // string.
  if (text.empty() && (encrypted != nullptr || (summary != nullptr && !summary->empty()))) {
    refuse(
        "reasoning Items require raw reasoning_text; summary or encrypted content cannot "
        "reconstruct the model context",
        "reasoning_content_not_supported");
  }
  SortedJson canonical{{"id", input_item_id(item, "rs")},
                       {"type", "reasoning"},
                       {"summary", summary != nullptr ? SortedJson(*summary) : SortedJson::array()},
                       {"content", std::move(parts)}};
  if (encrypted != nullptr) canonical["encrypted_content"] = encrypted->get<std::string>();
  return {std::move(text), std::move(canonical)};
}

void AssistantInputRun::reset() {
  // Assigning a fresh message also matters after flush, which has moved the old one out and left
  // its fields in an unspecified state.
  message_ = RequestMessage{};
  message_.role = MessageRole::Assistant;
  phase_ = AssistantInputPhase::None;
}

// Reasoning can only open a run, so every phase but None throws. An empty text moves the phase on
// as well, so a second reasoning Item is refused even after an empty first one.
void AssistantInputRun::add_reasoning(std::string text, std::size_t index) {
  switch (phase_) {
    case AssistantInputPhase::None:
      break;
    case AssistantInputPhase::Reasoning:
      throw_assistant_order_error(index, "reasoning cannot follow another reasoning Item");
    case AssistantInputPhase::Content:
      throw_assistant_order_error(index, "reasoning cannot follow assistant message content");
    case AssistantInputPhase::Calls:
      throw_assistant_order_error(index, "reasoning cannot follow function_call Items");
  }
  message_.reasoning = std::move(text);
  phase_ = AssistantInputPhase::Reasoning;
}

// Repeated content is allowed: the parts of consecutive assistant messages are joined into one
// content list, in input order. Only calls close the door to it.
void AssistantInputRun::add_content(std::vector<ContentPart> parts, std::size_t index) {
  if (phase_ == AssistantInputPhase::Calls) {
    throw_assistant_order_error(index, "assistant message content cannot follow function_call Items");
  }
  for (ContentPart& part : parts) message_.content.push_back(std::move(part));
  phase_ = AssistantInputPhase::Content;
}

// Needs no order check, because calls come last and may follow any phase, including another call.
// Consecutive calls thus end up in one message, which the pairing check treats as one group.
void AssistantInputRun::add_call(ToolCall call) {
  message_.tool_calls.push_back(std::move(call));
  phase_ = AssistantInputPhase::Calls;
}

void AssistantInputRun::flush(std::vector<RequestMessage>& messages) {
  if (phase_ == AssistantInputPhase::None) return;
  // The phase can be past None while nothing was gathered, as after a single reasoning Item with
  // empty text. No message is appended then, but the run is still reset. A second flush in a row
  // does nothing.
  if (!message_.reasoning.empty() || !message_.content.empty() || !message_.tool_calls.empty()) {
    messages.push_back(std::move(message_));
  }
  reset();
}

void throw_assistant_order_error(std::size_t index, const std::string& detail) {
  throw_invalid_request("input Item " + std::to_string(index) + " " + detail +
                            "; supported assistant Item order is reasoning, message content, then "
                            "function calls",
                        kInput, "invalid_assistant_history");
}

}  // namespace drelix::serve
