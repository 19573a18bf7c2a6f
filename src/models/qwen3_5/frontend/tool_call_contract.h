// ToolCallOutputContract: what a request's tool declarations promise about
// the tool calls the model may write: which function names exist and which
// JSON types each parameter may take. Built once per request during prompt
// preparation, then shared read-only (any thread) with the output session.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drelix::models::qwen3_5::frontend {

// JSON type mask bits; a parameter may allow several.
namespace json_type {
inline constexpr std::uint8_t kNull = 1;
inline constexpr std::uint8_t kBoolean = 2;
inline constexpr std::uint8_t kInteger = 4;
inline constexpr std::uint8_t kNumber = 8;
inline constexpr std::uint8_t kString = 16;
inline constexpr std::uint8_t kObject = 32;
inline constexpr std::uint8_t kArray = 64;
}  // namespace json_type

struct ToolParameterType {
  std::string name;
  bool typed = false;
  std::uint8_t types = 0;  // json_type bits, meaningful when typed
};

struct ToolSignature {
  std::string name;
  std::vector<ToolParameterType> parameters;  // ascending byte order of names
  bool typed = true;                          // false once conflicting declarations were merged
};

struct ToolCallOutputContract {
  std::vector<ToolSignature> tools;  // declaration order, unique names
  bool require_declared_names = true;

  // The first signature with exactly this name, or null.
  const ToolSignature* find_tool(std::string_view name) const;
};

// Reads the tool texts leniently: texts that are not JSON or lack a usable
// name are skipped, unclassifiable schemas become untyped. Returns null for
// an empty span. Never throws on bad input.
std::shared_ptr<const ToolCallOutputContract> make_tool_call_output_contract(
    std::span<const std::string> tools);

}  // namespace drelix::models::qwen3_5::frontend
