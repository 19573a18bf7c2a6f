#pragma once

// Shared readers of the tokenizer documents ("tokenizer.json",
// "tokenizer_config.json", "generation_config.json"): parsing with the
// document's name in the message, typed field readers, the token-id reader and
// the check that a "tokenizer.json" declares exactly the pipeline the
// tokenizer implements. Every failure is std::invalid_argument whose message
// ends with the document name (the label).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend {

// Largest token id accepted from any document.
inline constexpr std::int64_t kMaxTokenId = 1'000'000;

// The only pre-tokenizer pattern accepted (the scanner implements it by hand).
inline constexpr std::string_view kQwenPretokenizerPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

nlohmann::json parse_tokenizer_document(std::string_view text, std::string_view label);

const nlohmann::json& require_object(const nlohmann::json& value, std::string_view name,
                                     std::string_view label);
const nlohmann::json& require_array(const nlohmann::json& value, std::string_view name,
                                    std::string_view label);
std::string require_string(const nlohmann::json& value, std::string_view name,
                           std::string_view label);
bool require_bool(const nlohmann::json& value, std::string_view name, std::string_view label);

// Reads an id (the value itself, not a member) within 0..kMaxTokenId.
TokenId read_token_id(const nlohmann::json& value, std::string_view name, std::string_view label);

// True when value is an object whose "type" member is the string type_name.
bool has_type(const nlohmann::json& value, std::string_view type_name) noexcept;

// Refuses a declared pipeline other than NFC, the Qwen split pattern,
// byte-level mapping and plain BPE: "tokenizer.json <what> is not supported by
// the Qwen tokenizer".
void check_supported_tokenizer_json(const nlohmann::json& root, const nlohmann::json& model);

}  // namespace drelix::models::qwen3_5::frontend
