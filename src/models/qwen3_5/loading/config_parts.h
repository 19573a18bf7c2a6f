// The per-component algorithms behind parse_model_config. They throw their
// messages without the "Qwen3.5 config: " prefix, which the entry point adds.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5 {

TextConfig parse_text_config(const nlohmann::json& config, bool mtp);
RopeConfig parse_text_rope(const nlohmann::json& rope_parameters, std::uint32_t head_dim);
VisionConfig parse_vision_config(const nlohmann::json& config);
DraftConfig parse_draft_config(const nlohmann::json& config, const TextConfig& text, bool dflash2);

// num_attention_heads, num_key_value_heads and head_dim, the first a multiple
// of the second.
AttentionConfig read_attention_members(const nlohmann::json& config);

// The single entry of "architectures": "architectures must name one implementation".
std::string read_single_architecture(const nlohmann::json& config);

// The DFlash2 settings the operations take in one form only, refused unless
// the backend admits shapes outside its kernel tables.
void check_kernel_dflash2(const DraftConfig& draft, const TextConfig& text);

}  // namespace drelix::models::qwen3_5
