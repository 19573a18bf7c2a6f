// Small JSON helpers shared by the response renderers and the request-log
// records: absent values are written as null, never omitted.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace drelix::serve {

template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Single-precision values widen to double on the way out.
inline nlohmann::json optional_float(const std::optional<float>& value) {
  return value ? nlohmann::json(static_cast<double>(*value)) : nlohmann::json(nullptr);
}

inline nlohmann::json optional_text(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace drelix::serve
