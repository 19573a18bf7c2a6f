// Anthropic Messages conversation parsing: the top-level system member, the
// messages array (roles, their order, content blocks, images, tool results)
// and the prompt-cache boundaries asked for with cache_control. Shared by
// /v1/messages and /v1/messages/count_tokens; pure, on the request's worker
// thread. Tool definitions and the pairing and emission of turns live in
// anthropic_tools.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

struct ToolResultBlock {
  std::string tool_use_id;
  std::vector<ContentPart> content;  // never empty
  bool is_error = false;
  std::optional<std::uint8_t> cache_ttl;  // 1 five minutes, 2 one hour
};

// A text or image part, or a tool result.
using UserBlock = std::variant<ContentPart, ToolResultBlock>;

// One element of `messages` after its content was parsed.
struct AnthropicTurn {
  MessageRole role = MessageRole::User;
  RequestMessage message;         // system and assistant turns; only the role for user turns
  std::vector<UserBlock> blocks;  // user turns only
};

inline constexpr std::uint8_t kTtlFiveMinutes = 1;
inline constexpr std::uint8_t kTtlOneHour = 2;

// The ttl of the value's cache_control member (1 or 2), or none when absent;
// malformed markers are refused with code "invalid_cache_control".
std::optional<std::uint8_t> parse_cache_control(const Json& value, const std::string& param);

// The block's string `type`, else "content blocks must be objects with a
// string 'type'".
const std::string& content_block_type(const Json& block, const std::string& param);
// A present string member (empty allowed), else "<label> must contain a
// string '<key>'".
std::string require_block_string(const Json& block, const char* key, const std::string& param,
                                 const char* label);
// A non-empty string member, else the invalid_tool_history refusal
// "<label> <key> must be a non-empty string".
std::string require_history_string(const Json& block, const char* key, const char* label);
[[noreturn]] void throw_invalid_anthropic_history(std::string message);
ContentPart make_text_part(std::string text, std::optional<std::uint8_t> ttl);
bool is_server_tool_block_type(const std::string& type);

// A system message from a string or an array of text blocks, skipping the
// first `block_offset` blocks.
RequestMessage make_system_message(const Json& value, const std::string& param, std::size_t block_offset);
std::vector<UserBlock> parse_user_blocks(const Json& content);
RequestMessage parse_assistant_blocks(const Json& content);
ToolResultBlock parse_tool_result_block(const Json& block);
std::vector<ContentPart> parse_tool_result_content(const Json& block);
ContentPart parse_image_block(const Json& block);
MediaSource parse_image_source(const Json& block);

// The top-level system member, as the first message when it has content.
void parse_anthropic_system(const Json& body, GenerationRequest& request);
// The messages array, appended after the system message; sets
// continue_final_message for a final text-only assistant message.
void parse_anthropic_messages(const Json& body, GenerationRequest& request);
// Counts the block-level boundaries and places the request-level one.
void resolve_cache_breakpoints(const Json& body, GenerationRequest& request);

}  // namespace drelix::serve
