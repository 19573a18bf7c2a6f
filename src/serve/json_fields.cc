/*
 * Looks up a member, lets absence pass as a fallback or an empty result, and turns a wrong kind or
 * range into an exception. The readers go through present_member, so a missing key and an explicit
 * null act alike. Failures leave through refuse, or in parse_seed directly through
 * throw_invalid_request. Nothing is coerced: a string holding digits is not read as a number.
 */
#include "serve/json_fields.h"

#include <cmath>
#include <limits>
#include <string>

#include "serve/api_error.h"

namespace drelix::serve {
namespace {

// Being noreturn lets json_int end in a call to it without a return value.
[[noreturn]] void refuse(std::string_view key, std::string_view tail) {
  throw_invalid_request(std::string(key) + std::string(tail), std::string(key));
}

}  // namespace

// The pointer refers into `object`, so it is valid only while that value lives and is not changed.
const Json* present_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool json_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) refuse(key, " must be a boolean");
  return value->get<bool>();
}

std::optional<std::int32_t> json_int(const Json& object, std::string_view key) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return std::nullopt;
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // The unsigned kind is tested first because the library's is_number_integer is true for it too;
  // read as signed, 18446744073709551615 would become -1 and pass the range test.
  if (value->is_number_unsigned()) {
    const std::uint64_t v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) refuse(key, " is out of range");
    return static_cast<std::int32_t>(v);
  }
  if (value->is_number_integer()) {
    const std::int64_t v = value->get<std::int64_t>();
    if (v < kMin || v > kMax) refuse(key, " is out of range");
    return static_cast<std::int32_t>(v);
  }
  refuse(key, " must be an integer");
}

std::optional<double> json_optional_number(const Json& object, std::string_view key) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) refuse(key, " must be a number");
  return value->get<double>();
}

std::optional<double> json_number(const Json& object, std::string_view key) {
  std::optional<double> number = json_optional_number(object, key);
  if (number && !std::isfinite(*number)) refuse(key, " must be finite");
  return number;
}

std::optional<bool> json_optional_bool(const Json& object, std::string_view key) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) refuse(key, " must be a boolean or null");
  return value->get<bool>();
}

void json_string(const Json& object, std::string_view key, std::optional<std::size_t> max_bytes) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return;
  if (!value->is_string()) refuse(key, " must be a string");
  // The maximum is inclusive: with a limit of 64, 64 bytes pass and 65 are refused.
  if (max_bytes && value->get_ref<const std::string&>().size() > *max_bytes) {
    refuse(key, " must be at most " + std::to_string(*max_bytes) + " characters");
  }
}

std::optional<std::uint64_t> parse_seed(const Json& object) {
  const Json* value = present_member(object, "seed");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Conversion to unsigned is modulo 2^64, so a seed of -1 becomes 18446744073709551615.
  if (value->is_number_integer()) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  throw_invalid_request("seed must be an integer", "seed");
}

bool matches_name_pattern(std::string_view text, std::size_t max_length) noexcept {
  if (text.empty() || text.size() > max_length) return false;
  for (const char c : text) {
    // Explicit ranges keep the test independent of the locale, and a byte of a non-ASCII character
    // fails whether char is signed or not.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace drelix::serve
