/*
 * Defines the holder's members that create, copy or destroy the JSON value, since these need the
 * complete library type that the header only declares forward. Copies allocate a new tree, while
 * moves hand over the pointer and leave the source without a value.
 */
#include "artifact/json_value.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace drelix::artifact {

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<nlohmann::json>(*other)) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = std::make_unique<nlohmann::json>(*other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const nlohmann::json& value) {
  // The new tree is built before the old one is freed, so value may refer to a part of the tree
  // held here.
  value_ = std::make_unique<nlohmann::json>(value);
  return *this;
}

JsonValue& JsonValue::operator=(nlohmann::json&& value) {
  value_ = std::make_unique<nlohmann::json>(std::move(value));
  return *this;
}

JsonValue JsonValue::object() { return JsonValue(nlohmann::json::object()); }

}  // namespace drelix::artifact
