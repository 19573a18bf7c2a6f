// An owned JSON value that headers can hold without parsing the JSON library:
// only its forward declarations are needed here. Value semantics (copies are
// deep). Not thread-safe to mutate; const reads are thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace drelix::artifact {

class JsonValue {
 public:
  JsonValue();  // holds null
  explicit JsonValue(const nlohmann::json& value);
  explicit JsonValue(nlohmann::json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue& operator=(const nlohmann::json& value);
  JsonValue& operator=(nlohmann::json&& value);
  ~JsonValue();

  // An empty JSON object.
  static JsonValue object();

  // Requires: not moved from.
  const nlohmann::json& operator*() const noexcept { return *value_; }
  nlohmann::json& operator*() noexcept { return *value_; }
  const nlohmann::json* operator->() const noexcept { return value_.get(); }
  nlohmann::json* operator->() noexcept { return value_.get(); }

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace drelix::artifact
