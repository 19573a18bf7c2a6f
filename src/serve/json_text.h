// JSON text in and out of the server. Request bodies are parsed into
// insertion-ordered values under a nesting limit, so that no later recursive
// walk (copy, dump, parser code) can exhaust the stack; output documents are
// written compactly with raw UTF-8 and strict UTF-8 checking. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "text/ordered_json.h"

namespace drelix::serve {

using Json = nlohmann::ordered_json;  // client member order kept
using SortedJson = nlohmann::json;    // members in ascending key order

// Deepest array/object nesting a request body may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The most values (scalars, arrays, objects, member keys) a request body of
// `bytes` bytes may hold: a value takes 16 to 96 bytes in the parsed tree but
// as little as 2 bytes of text, so the budget keeps the tree within a few
// times the body's size.
inline constexpr std::uint64_t kJsonValueFloor = 1048576;
inline constexpr std::uint64_t kJsonBytesPerValue = 8;
inline std::uint64_t max_json_values(std::uint64_t bytes) { return kJsonValueFloor + bytes / kJsonBytesPerValue; }

// Parses a request body. Nesting deeper than kMaxJsonDepth is refused before
// the parser runs ("request body nesting exceeds 64 levels"); any syntax
// error, an empty body included, is "request body is not valid JSON". Both
// are 400 "invalid_request_error" ApiExceptions without param or code. A
// body with more values than max_json_values allows is refused as soon as
// the parser passes the budget: 413 "invalid_request_error", code
// "request_too_large". Duplicate object members are not refused: the later
// value replaces the earlier one.
Json parse_request_body(std::string_view text);

// Parses JSON text into an ordered value in time close to linear in its size
// (also for objects with very many members), or nullopt when the text is
// not valid JSON. No nesting limit: for texts that are, or were written
// from, a depth-checked body. Never throws for bad input.
using text::parse_ordered_json;

// Follows a byte scan of JSON text through its string literals, escapes
// included. Feed it every byte: `inside` answers whether the byte belongs to
// a string the scan has entered (its closing quote too); an opening quote is
// the caller's to see, which then calls `enter`.
class JsonStringScan {
 public:
  bool inside(char c) noexcept {
    if (!in_string_) return false;
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return true;
  }
  void enter() noexcept { in_string_ = true; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Nesting depth of a JSON text (arrays and objects; strings are skipped
// byte-exactly). Stops counting once `limit` is exceeded and returns
// limit + 1. Never throws.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) noexcept;

// Compact serialisation: no whitespace, non-ASCII as raw UTF-8, invalid UTF-8
// throws the JSON library's type_error.
std::string dump_compact(const Json& value);
std::string dump_compact(const SortedJson& value);

}  // namespace drelix::serve
