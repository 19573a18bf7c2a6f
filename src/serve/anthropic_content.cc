/*
 * Parses the system and messages members of an Anthropic request body into a GenerationRequest.
 * Each content block is dispatched on its type string to a parser that returns a part or a block,
 * or the request is refused with an error. Messages pass through stages: roles and their order are
 * checked over the whole list, each message becomes a turn, the turns are merged and their tool
 * results checked, and only then is the request filled. The last message then decides whether
 * generation continues an assistant prefill.
 */
#include "serve/anthropic_content.h"

#include <stdexcept>

#include "serve/anthropic_tools.h"
#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {
namespace {

const std::string kMessages = "messages";

[[noreturn]] void refuse(std::string message, std::string code = {}) {
  throw_invalid_request(std::move(message), kMessages, std::move(code));
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

CacheBreakpoint block_boundary(std::uint8_t ttl) { return CacheBreakpoint{0, kEvidenceExplicit, ttl}; }

// The marker is parsed before the text, so a block with both faults reports the cache_control one.
ContentPart parse_text_block(const Json& block, const std::string& param) {
  const auto ttl = parse_cache_control(block, param);
  return make_text_part(require_block_string(block, "text", param, "text block"), ttl);
}

}  // namespace

// Returns a reference into the block's own string, valid only while that Json lives unchanged.
const std::string& content_block_type(const Json& block, const std::string& param) {
  auto type = block.is_object() ? block.find("type") : block.end();
  if (!block.is_object() || type == block.end() || !type->is_string()) {
    throw_invalid_request("content blocks must be objects with a string 'type'", param);
  }
  return type->get_ref<const std::string&>();
}

// An empty string is accepted here; require_history_string is the variant that refuses it.
std::string require_block_string(const Json& block, const char* key, const std::string& param,
                                 const char* label) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string()) {
    throw_invalid_request(std::string(label) + " must contain a string '" + key + "'", param);
  }
  return it->get<std::string>();
}

void throw_invalid_anthropic_history(std::string message) {
  throw_invalid_request(std::move(message), kMessages, "invalid_tool_history");
}

// Used where an empty value could not identify anything, such as the tool_use_id of a result.
// Failures carry the invalid_tool_history code instead of a plain field error.
std::string require_history_string(const Json& block, const char* key, const char* label) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw_invalid_anthropic_history(std::string(label) + " " + key + " must be a non-empty string");
  }
  return it->get<std::string>();
}

ContentPart make_text_part(std::string text, std::optional<std::uint8_t> ttl) {
  ContentPart part;
  part.text = std::move(text);
  part.type_label = "text";
  if (ttl) part.cache_breakpoint = block_boundary(*ttl);
  return part;
}

bool is_server_tool_block_type(const std::string& type) {
  if (type == "server_tool_use" || type == "mcp_tool_use" || type == "mcp_tool_result" ||
      type == "container_upload" || type == "tool_reference") {
    return true;
  }
  constexpr std::string_view kSuffix = "_tool_result";
  // The suffix has 12 characters. The size test must come first, since the unsigned subtraction
  // would wrap for a shorter string and compare would throw. "web_search_tool_result" matches at
  // offset 10; plain "tool_result" has 11 characters and does not.
  return type.size() >= 12 && type.compare(type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Blocks before block_offset are skipped without being checked. An offset that does not fit the
// value is the caller's error and throws logic_error, not a request error. An empty string still
// yields one empty part, while an empty array, or an offset equal to its size, yields a message
// with no parts.
RequestMessage make_system_message(const Json& value, const std::string& param, std::size_t block_offset) {
  RequestMessage message;
  message.role = MessageRole::System;
  if (value.is_string()) {
    if (block_offset != 0) throw std::logic_error("string system value has a block offset");
    message.content.push_back(make_text_part(value.get<std::string>(), std::nullopt));
    return message;
  }
  if (!value.is_array()) {
    throw_invalid_request("system content must be a string or an array of text blocks", param);
  }
  if (block_offset > value.size()) throw std::logic_error("system block offset is invalid");
  for (std::size_t i = block_offset; i < value.size(); ++i) {
    const Json& block = value[i];
    if (content_block_type(block, param) != "text") {
      throw_invalid_request("only text system blocks are supported", param, "content_block_not_supported");
    }
    const auto ttl = parse_cache_control(block, param);
    message.content.push_back(
        make_text_part(require_block_string(block, "text", param, "system text block"), ttl));
  }
  return message;
}

// Returns at least one part: missing content and an empty array both become a single empty text
// part, so a result never reaches later steps without content.
std::vector<ContentPart> parse_tool_result_content(const Json& block) {
  std::vector<ContentPart> parts;
  const Json* content = present_member(block, "content");
  if (content == nullptr) {
    parts.push_back(make_text_part({}, std::nullopt));
  } else if (content->is_string()) {
    parts.push_back(make_text_part(content->get<std::string>(), std::nullopt));
  } else if (content->is_array()) {
    for (const Json& element : *content) {
      const std::string& type = content_block_type(element, kMessages);
      if (type == "text") {
        parts.push_back(parse_text_block(element, kMessages));
      } else if (type == "image") {
        parts.push_back(parse_image_block(element));
      } else {
        refuse("unsupported tool_result content block: " + type, "content_block_not_supported");
      }
    }
    if (parts.empty()) parts.push_back(make_text_part({}, std::nullopt));
  } else {
    refuse("tool_result content must be a string or array");
  }
  return parts;
}

// The block's ttl is kept on the result itself, apart from any markers on the parts nested inside
// its content.
ToolResultBlock parse_tool_result_block(const Json& block) {
  ToolResultBlock result;
  result.tool_use_id = require_history_string(block, "tool_use_id", "tool_result block");
  result.content = parse_tool_result_content(block);
  if (const Json* is_error = present_member(block, "is_error")) {
    if (!is_error->is_boolean()) refuse("tool_result.is_error must be a boolean");
    result.is_error = is_error->get<bool>();
  }
  result.cache_ttl = parse_cache_control(block, kMessages);
  return result;
}

// Keeps the blocks in request order, with text, images and tool results side by side. Known but
// unsupported types get their own error codes; whatever remains falls to the generic one.
std::vector<UserBlock> parse_user_blocks(const Json& content) {
  std::vector<UserBlock> blocks;
  for (const Json& block : content) {
    const std::string& type = content_block_type(block, kMessages);
    if (type == "text") {
      blocks.emplace_back(parse_text_block(block, kMessages));
    } else if (type == "image") {
      blocks.emplace_back(parse_image_block(block));
    } else if (type == "tool_result") {
      blocks.emplace_back(parse_tool_result_block(block));
    } else if (type == "document") {
      refuse("document blocks require document and citation semantics that Drelix does not provide",
             "documents_not_supported");
    } else if (type == "search_result") {
      refuse("search_result blocks require source and citation semantics that Drelix does not provide",
             "search_results_not_supported");
    } else if (is_server_tool_block_type(type)) {
      refuse("server tool result blocks require an executor that Drelix does not provide",
             "server_tools_not_supported");
    } else {
      refuse("unsupported user content block: " + type, "content_block_not_supported");
    }
  }
  return blocks;
}

// Sorts the blocks of one message into three places: text into content, thinking into reasoning,
// and tool uses into tool_calls. The relative order of text and tool calls is not kept.
RequestMessage parse_assistant_blocks(const Json& content) {
  RequestMessage message;
  message.role = MessageRole::Assistant;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const std::string& type = content_block_type(block, kMessages);
    if (type == "text") {
      message.content.push_back(parse_text_block(block, kMessages));
    } else if (type == "thinking" || type == "redacted_thinking") {
      // Refused rather than ignored, because reasoning is stored as one plain string with no place
      // for a breakpoint.
      if (present_member(block, "cache_control") != nullptr) {
        refuse("cache_control is not valid on " + type + " blocks", "invalid_cache_control");
      }
      // Several thinking blocks are joined without a separator. A redacted block passes the marker
      // check above and then contributes nothing.
      if (type == "thinking") {
        message.reasoning += require_block_string(block, "thinking", kMessages, "thinking block");
      }
    } else if (type == "tool_use") {
      message.tool_calls.push_back(parse_tool_use_block(block));
      const auto ttl = parse_cache_control(block, kMessages);
      // The message has a single breakpoint of its own, at its end, so only a tool use in last
      // position can set it. For two marked tool uses, the first marker is validated but leaves no
      // breakpoint; the second one does.
      if (ttl && i + 1 == content.size()) message.cache_breakpoint = block_boundary(*ttl);
    } else if (is_server_tool_block_type(type)) {
      refuse("server tool content blocks require an executor that Drelix does not provide",
             "server_tools_not_supported");
    } else {
      refuse("unsupported assistant content block: " + type, "content_block_not_supported");
    }
  }
  return message;
}

// Skips the first block of an array when its text starts with the billing header prefix; a string
// value or a later block with that prefix is kept.
void parse_anthropic_system(const Json& body, GenerationRequest& request) {
  const Json* system = present_member(body, "system");
  if (system == nullptr) return;
  std::size_t offset = 0;
  if (system->is_array() && !system->empty()) {
    const Json& first = (*system)[0];
    auto type = first.is_object() ? first.find("type") : first.end();
    auto text = first.is_object() ? first.find("text") : first.end();
    // These tests do not throw. A malformed first block just leaves the offset at 0, and
    // make_system_message then reports it.
    if (first.is_object() && type != first.end() && type->is_string() && *type == "text" &&
        text != first.end() && text->is_string() &&
        starts_with(text->get_ref<const std::string&>(), "x-anthropic-billing-header:")) {
      offset = 1;
    }
  }
  RequestMessage message = make_system_message(*system, "system", offset);
  // Inserted at the front so it precedes any messages the request already holds. When the skipped
  // block was the only one, nothing is inserted.
  if (!message.content.empty()) request.messages.insert(request.messages.begin(), std::move(message));
}

// Works in two passes over the list, so a bad role or a misplaced system message anywhere is
// reported before any content block is parsed.
void parse_anthropic_messages(const Json& body, GenerationRequest& request) {
  auto it = body.find("messages");
  if (it == body.end()) refuse("missing required field: messages");
  if (!it->is_array() || it->empty()) refuse("messages must be a non-empty array");
  const Json& list = *it;

  std::vector<MessageRole> roles;
  roles.reserve(list.size());
  for (const Json& element : list) {
    auto role = element.is_object() ? element.find("role") : element.end();
    if (!element.is_object() || role == element.end() || !role->is_string()) {
      refuse("each message must be an object with a string role");
    }
    if (*role == "user") {
      roles.push_back(MessageRole::User);
    } else if (*role == "assistant") {
      roles.push_back(MessageRole::Assistant);
    } else if (*role == "system") {
      roles.push_back(MessageRole::System);
    } else {
      refuse("message role must be 'user', 'assistant', or 'system'", "unsupported_role");
    }
    // The second pass indexes "content" on a const value without looking for it first, which
    // relies on this check.
    if (present_member(element, "content") == nullptr) refuse("each message must contain content");
  }
  // Handles each run of adjacent system messages as one unit. For user, system, system, assistant
  // the run starts at 1 and ends at 3, with a user before and an assistant after, so it passes. A
  // leading system message fails, and so does user, system, user.
  for (std::size_t i = 0; i < roles.size();) {
    if (roles[i] != MessageRole::System) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < roles.size() && roles[end] == MessageRole::System) ++end;
    const bool after_user = i > 0 && roles[i - 1] == MessageRole::User;
    const bool closes = end == roles.size() || roles[end] == MessageRole::Assistant;
    if (!after_user || !closes) {
      refuse("system messages must follow a user message and be final or precede an assistant message",
             "invalid_message_order");
    }
    // Resumes after the run; a second system message tested by itself would see a system message
    // before it and be refused.
    i = end;
  }

  std::vector<AnthropicTurn> turns;
  turns.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& content = list[i]["content"];
    AnthropicTurn turn;
    turn.role = roles[i];
    if (turn.role == MessageRole::System) {
      turn.message = make_system_message(content, kMessages, 0);
    } else if (content.is_string()) {
      // A plain string becomes the same shape as a one-block array, so later steps need not know
      // which form was sent. User content goes into blocks, assistant content straight into the
      // message.
      ContentPart part = make_text_part(content.get<std::string>(), std::nullopt);
      if (turn.role == MessageRole::User) {
        turn.blocks.emplace_back(std::move(part));
      } else {
        turn.message.content.push_back(std::move(part));
      }
    } else if (content.is_array()) {
      if (turn.role == MessageRole::User) {
        turn.blocks = parse_user_blocks(content);
      } else {
        turn.message = parse_assistant_blocks(content);
      }
    } else {
      refuse("message content must be a string or an array");
    }
    // Set for every turn, since the user branches and the assistant string branch leave the
    // message's role untouched.
    turn.message.role = turn.role;
    turns.push_back(std::move(turn));
  }

  // The order matters: pairing is checked on the merged turns, and the request is filled only from
  // turns that went through that check.
  turns = merge_consecutive_turns(std::move(turns));
  check_tool_result_pairing(turns);
  emit_anthropic_messages(std::move(turns), request);

  const RequestMessage& last = request.messages.back();
  if (last.role == MessageRole::Assistant) {
    // A final assistant message is a prefill to be continued, so it needs content, and all of it
    // text. Text alone passes; text with thinking or a tool use is refused, as is an empty content
    // array.
    bool text_only = !last.content.empty() && last.tool_calls.empty() && last.reasoning.empty();
    for (const ContentPart& part : last.content) text_only = text_only && part.kind == ContentKind::Text;
    if (!text_only)
      refuse("a final assistant prefill must contain only text", "assistant_prefill_not_supported");
    request.continue_final_message = true;
  }
}

}  // namespace drelix::serve
