// Readers of the frontend's configuration: the tokenizer configuration's
// prefix rules, pad token and special-token variables, the chat template
// (from the artifact or a --chat-template file) and the image and video
// preprocessor configurations. Run once while the frontend is constructed;
// every failure is std::invalid_argument (or a JSON library error that
// escapes) and aborts the construction.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/frontend_options.h"
#include "models/qwen3_5/frontend/frontend_resources.h"
#include "models/qwen3_5/frontend/processor_limits.h"

namespace drelix::models::qwen3_5 {

// Largest --chat-template file, bytes.
inline constexpr std::uint64_t kMaxChatTemplateFileBytes = 16777216;

// "malformed " + label + ": " + reason for anything but a JSON object.
nlohmann::json parse_json_object(std::string_view bytes, std::string_view label);
// label + "." + key + " must be an integer" / " must be a number" / " must be an object".
std::int64_t json_integer(const nlohmann::json& object, std::string_view key, std::string_view label);
double json_number(const nlohmann::json& object, std::string_view key, std::string_view label);
const nlohmann::json& json_object(const nlohmann::json& object, std::string_view key, std::string_view label);
std::int64_t json_integer_or(const nlohmann::json& object, std::string_view label, std::string_view key,
                             std::int64_t fallback);
double json_number_or(const nlohmann::json& object, std::string_view label, std::string_view key,
                      double fallback);

void check_tokenizer_config(const FrontendResources& resources);
frontend::CompiledChatTemplate build_chat_template(const FrontendResources& resources,
                                                   const FrontendOptions& options);
frontend::ProcessorLimits read_processor_limits(const FrontendResources& resources);
void check_vision_processor_config(const nlohmann::json& document, std::string_view label);
void check_normalization(const nlohmann::json& document, std::string_view label, std::string_view key);

}  // namespace drelix::models::qwen3_5
