/*
 * Turns the JSON text of each declared tool into a signature of parameter names and allowed JSON
 * types, and collects these into one contract. Each text is parsed, read into a signature, its
 * parameter schemas reduced to type masks, and then merged by function name. Whatever cannot be
 * understood loosens the contract instead of failing: a bad text is dropped and an unclear schema
 * becomes untyped.
 */
#include "models/qwen3_5/frontend/tool_call_contract.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

namespace drelix::models::qwen3_5::frontend {
namespace {

using nlohmann::json;

// The default value means "untyped", which is what the classifiers return with {} when they give
// up.
struct Classification {
  bool typed = false;
  std::uint8_t mask = 0;
};

std::optional<std::uint8_t> type_word_bit(const std::string& word) {
  if (word == "null") return json_type::kNull;
  if (word == "boolean") return json_type::kBoolean;
  if (word == "integer") return json_type::kInteger;
  if (word == "number") return json_type::kNumber;
  if (word == "string") return json_type::kString;
  if (word == "object") return json_type::kObject;
  if (word == "array") return json_type::kArray;
  return std::nullopt;
}

// A single unknown word makes the whole member untyped, since a partial mask would forbid values
// the schema may allow. For ["string", "null"] the mask is 16 | 1 = 17.
Classification classify_type_member(const json& type) {
  if (type.is_string()) {
    const auto bit = type_word_bit(type.get_ref<const std::string&>());
    if (!bit) return {};
    return {true, *bit};
  }
  if (type.is_array() && !type.empty()) {
    std::uint8_t mask = 0;
    for (const json& element : type) {
      if (!element.is_string()) return {};
      const auto bit = type_word_bit(element.get_ref<const std::string&>());
      if (!bit) return {};
      mask |= *bit;
    }
    return {true, mask};
  }
  return {};
}

// Tool texts come from requests, so the anyOf/oneOf recursion is bounded: a
// schema nested deeper than any real declaration is treated as untyped.
constexpr int kMaxSchemaDepth = 64;

// A "type" member decides alone, even beside anyOf or oneOf. The top schema has depth 0, so depth
// 64 is still read and 65 is not.
Classification classify_schema(const json& schema, int depth = 0) {
  if (!schema.is_object() || depth > kMaxSchemaDepth) return {};
  if (const auto type = schema.find("type"); type != schema.end()) return classify_type_member(*type);
  const auto any_of = schema.find("anyOf");
  const auto one_of = schema.find("oneOf");
  const bool has_any = any_of != schema.end();
  const bool has_one = one_of != schema.end();
  // Equal flags mean neither or both keywords are present; both cases give no single list of
  // alternatives.
  if (has_any == has_one) return {};
  const json& alternatives = has_any ? *any_of : *one_of;
  if (!alternatives.is_array() || alternatives.empty()) return {};
  std::uint8_t mask = 0;
  for (const json& alternative : alternatives) {
    const Classification c = classify_schema(alternative, depth + 1);
    // One untyped alternative could accept anything, so it makes the union untyped. An integer and
    // a null alternative give 4 | 1 = 5.
    if (!c.typed) return {};
    mask |= c.mask;
  }
  if (mask == 0) return {};
  return {true, mask};
}

// Returns what has been read so far at the first unusable member. An empty name marks a tool to
// skip, while a named tool without usable parameters is kept with an empty list.
ToolSignature read_signature(const json& tool) {
  ToolSignature signature;
  if (!tool.is_object()) return signature;
  const auto function = tool.find("function");
  if (function == tool.end() || !function->is_object()) return signature;
  const auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return signature;
  signature.name = name->get<std::string>();
  const auto parameters = function->find("parameters");
  if (parameters == function->end() || !parameters->is_object()) return signature;
  const auto properties = parameters->find("properties");
  if (properties == parameters->end() || !properties->is_object()) return signature;
  // The default object type iterates in ascending key order.
  for (const auto& [key, schema] : properties->items()) {
    const Classification c = classify_schema(schema);
    // Untyped parameters stay in the list with mask 0, so their names are still known and
    // comparisons see equal values.
    signature.parameters.push_back(ToolParameterType{key, c.typed, c.typed ? c.mask : std::uint8_t{0}});
  }
  return signature;
}

// Comparing by position is enough because both lists are in ascending key order.
bool same_parameters(const ToolSignature& a, const ToolSignature& b) {
  if (a.parameters.size() != b.parameters.size()) return false;
  for (std::size_t i = 0; i < a.parameters.size(); ++i) {
    const ToolParameterType& x = a.parameters[i];
    const ToolParameterType& y = b.parameters[i];
    if (x.name != y.name || x.typed != y.typed || x.types != y.types) return false;
  }
  return true;
}

// `index` maps each name in the contract to its position, so that a request
// with many tools is read in linear time.
void add_signature(ToolCallOutputContract& contract, std::unordered_map<std::string, std::size_t>& index,
                   ToolSignature signature) {
  if (signature.name.empty()) return;
  // The stored position is the one push_back is about to fill. The map copies the name, so the
  // signature can be moved afterwards.
  const auto [it, inserted] = index.try_emplace(signature.name, contract.tools.size());
  if (inserted) {
    contract.tools.push_back(std::move(signature));
    return;
  }
  ToolSignature& existing = contract.tools[it->second];
  // Identical repeats change nothing. After a conflict the name remains but its parameters are
  // gone, and later declarations of it are ignored.
  if (existing.typed && !same_parameters(existing, signature)) {
    existing.parameters.clear();
    existing.typed = false;
  }
}

}  // namespace

// The pointer refers into tools and is valid while that vector is unchanged.
const ToolSignature* ToolCallOutputContract::find_tool(std::string_view name) const {
  for (const ToolSignature& tool : tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::shared_ptr<const ToolCallOutputContract> make_tool_call_output_contract(
    std::span<const std::string> tools) {
  // Null stands for "no tools declared". A list whose texts are all unusable still gives a
  // contract, one with no tools.
  if (tools.empty()) return nullptr;
  auto contract = std::make_shared<ToolCallOutputContract>();
  contract->require_declared_names = true;
  contract->tools.reserve(tools.size());
  std::unordered_map<std::string, std::size_t> index;
  for (const std::string& text : tools) {
    // With exceptions off, a syntax error comes back as a discarded value.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) continue;
    add_signature(*contract, index, read_signature(value));
  }
  return contract;
}

}  // namespace drelix::models::qwen3_5::frontend
