// The prompt of one drelix run: a --prompt text or a --messages JSON file,
// turned into the frontend's PromptInput. The messages file is validated
// strictly (messages name the offending message by index) and every image or
// video it names is fetched here, so the prompt input carries the media
// bytes before the engine exists. Runs once, on the main thread; no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/prompt_input.h"

namespace drelix {

// Reads and checks the messages file. std::runtime_error when it cannot be
// opened, the media acquisition errors for media, std::invalid_argument for
// everything else.
PromptInput load_messages_file(const std::filesystem::path& path, std::optional<bool> thinking, bool vision);

// One user message holding `text`; std::invalid_argument for an empty text.
PromptInput make_prompt_input(std::string text, std::optional<bool> thinking);

// The pieces of load_messages_file; `message_index` and `part_index` appear
// in the failure messages.
PromptMessage parse_message(const nlohmann::ordered_json& value, std::size_t message_index, bool vision);
std::vector<PromptPart> parse_message_content(const nlohmann::ordered_json& value, std::size_t message_index,
                                              bool vision);
std::vector<PromptToolCall> parse_tool_calls(const nlohmann::ordered_json& value, std::size_t message_index);
// The part's media source text, empty when it names none.
std::string parse_media_part(const nlohmann::ordered_json& part, MediaKind kind);
// Fetches the part's media bytes into a media part.
PromptPart acquire_media_part(const nlohmann::ordered_json& part, MediaKind kind, std::size_t message_index,
                              std::size_t part_index);

}  // namespace drelix
