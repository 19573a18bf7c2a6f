// Typed readers of configuration members; the member key is also the label of
// every message. Failures are artifact::ArtifactError (and, for an absent
// member, the JSON library's key-not-found error).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace drelix::models::qwen3_5 {

// Every host allocation sized by configuration values alone (before any
// weight is read) stays below this many bytes; a configuration that would
// need more is refused as an artifact error.
inline constexpr std::uint64_t kConfigAllocationLimitBytes = std::uint64_t{64} << 20;

// A positive integer that fits 32 bits: "<key>: config dimension exceeds u32".
std::uint32_t read_positive_u32(const nlohmann::json& object, const std::string& key);

// A JSON number ("<key> must be a real value") rounded to single precision,
// positive and finite ("<key> must be positive finite FP32").
float read_positive_f32(const nlohmann::json& object, const std::string& key);

// A JSON integer (zero allowed) that fits 32 bits: label + ": config
// dimension exceeds u32".
std::uint32_t read_u32_value(const nlohmann::json& value, const std::string& label);

}  // namespace drelix::models::qwen3_5
