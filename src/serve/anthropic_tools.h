// Anthropic Messages tools: declared tools and tool_choice with the refusals
// of tool features Drelix cannot guarantee, tool_use blocks of assistant
// history, and the assembly of parsed turns into request messages (merging of
// consecutive turns, tool_use / tool_result pairing and reordering). Pure;
// the request's worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serve/anthropic_content.h"
#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

enum class AnthropicToolKind : std::uint8_t { Custom = 0, Provider = 1, Toolset = 2 };

struct AnthropicTool {
  ToolDefinition definition;
  AnthropicToolKind kind = AnthropicToolKind::Custom;
  std::string type;  // as sent; empty when absent
  bool strict = false;
  bool defer_loading = false;
  std::optional<std::vector<std::string>> allowed_callers;
};

enum class AnthropicToolChoiceKind : std::uint32_t { Auto = 0, None = 1, Any = 2, Tool = 3 };

struct AnthropicToolChoice {
  AnthropicToolChoiceKind kind = AnthropicToolChoiceKind::Auto;
  std::string name;
  bool disable_parallel_tool_use = false;
};

// The object's `name`: a string of 1..128 bytes of [A-Za-z0-9_-].
std::string check_anthropic_tool_name(const Json& object, const std::string& param);
AnthropicToolChoice parse_anthropic_tool_choice(const Json& body);
std::vector<AnthropicTool> parse_anthropic_tools(const Json& body);
// tool_choice and tools with their refusals; fills tools and tool_choice.
void check_anthropic_tools(const Json& body, GenerationRequest& request);

// {id, name, arguments = compact text of `input`}.
ToolCall parse_tool_use_block(const Json& block);

std::vector<AnthropicTurn> merge_consecutive_turns(std::vector<AnthropicTurn> turns);
// Refuses unpaired or misplaced tool results and puts each user turn's tool
// results in the order of the preceding assistant's calls.
void check_tool_result_pairing(std::vector<AnthropicTurn>& turns);
void emit_anthropic_messages(std::vector<AnthropicTurn> turns, GenerationRequest& request);
// Folds `message` into the last message when both are user or both are
// assistant messages; appends it otherwise.
void append_request_message(std::vector<RequestMessage>& messages, RequestMessage message);
void merge_request_message(RequestMessage& target, RequestMessage message);

}  // namespace drelix::serve
