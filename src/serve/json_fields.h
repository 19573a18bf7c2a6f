// Typed readers of optional request members. Each takes a JSON value (the
// request body or a nested object) and a member key; the key is also the
// param of the 400 error it throws. A member counts as absent when the value
// is not an object, lacks the key, or holds null. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "serve/json_text.h"

namespace drelix::serve {

// The member's value, or null when the member is absent (see above).
const Json* present_member(const Json& object, std::string_view key);

// A JSON boolean, or `fallback` when absent; else "<key> must be a boolean".
bool json_bool(const Json& object, std::string_view key, bool fallback);

// A signed 32-bit integer; a JSON integer outside that range is
// "<key> is out of range", any other kind (2.0 included) "<key> must be an
// integer". No sign check: callers apply their own ranges.
std::optional<std::int32_t> json_int(const Json& object, std::string_view key);

// Any JSON number as a double; "<key> must be a number" for other kinds and
// "<key> must be finite" when the conversion is not finite.
std::optional<double> json_number(const Json& object, std::string_view key);

// Like json_number but without the finiteness test (the sampling resolver
// checks it later).
std::optional<double> json_optional_number(const Json& object, std::string_view key);

// A boolean or nothing; else "<key> must be a boolean or null".
std::optional<bool> json_optional_bool(const Json& object, std::string_view key);

// An optional string member, refused with "<key> must be a string" or, with a
// maximum, "<key> must be at most <max> characters". Stores nothing.
void json_string(const Json& object, std::string_view key,
                 std::optional<std::size_t> max_bytes = std::nullopt);

// `seed`: any JSON integer kept as its 64 bits (two's complement for
// negative values); else "seed must be an integer".
std::optional<std::uint64_t> parse_seed(const Json& object);

// True when `text` is 1..max_length bytes of ASCII letters, digits, '_' or
// '-'. Never throws.
bool matches_name_pattern(std::string_view text, std::size_t max_length) noexcept;

}  // namespace drelix::serve
