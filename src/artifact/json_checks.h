// Validation helpers shared by all artifact code: strict JSON parsing, typed
// member readers and checked 64-bit size arithmetic. Every failure is an
// ArtifactError with the message documented at each function. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace drelix::artifact {

// Deepest nesting of arrays and objects an artifact JSON document may use.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON value (objects sorted by key, no comments). A member name
// repeated inside one object throws label + ": duplicate JSON member " + name;
// nesting deeper than kMaxJsonDepth throws label + ": JSON nesting exceeds 64
// levels"; library errors are rethrown as label + ": " + their message.
nlohmann::json parse_json(std::string_view text, std::string_view label);

// A non-empty JSON string without NUL: label + " must be a string", label +
// " must be nonempty without NUL".
std::string json_string(const nlohmann::json& value, std::string_view label);

// value must be an object (label + " must be an object"), hold every required
// name in the given order (label + ": missing " + name) and no other name than
// the required and optional ones, checked in key order (label + ": unknown
// member " + name).
void require_members(const nlohmann::json& value, std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional, std::string_view label);

// A non-negative JSON integer: label + " must be a nonnegative integer"; with
// `positive`, 0 throws label + " must be positive".
std::uint64_t json_u64(const nlohmann::json& value, std::string_view label, bool positive);

// Exact u64 results, or label + " overflows u64".
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, std::string_view label);
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, std::string_view label);

// Smallest multiple of alignment >= a: label + ": zero alignment", label +
// " overflows u64".
std::uint64_t align_up(std::uint64_t a, std::uint64_t alignment, std::string_view label);

}  // namespace drelix::artifact
