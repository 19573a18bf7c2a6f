// Template strings that remember, part by part, which bytes came from request
// input and which tagged context value (and offset inside it) they copy.
// Used by the template engine's values and builtins on the rendering thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drelix::jinja {

class value_hasher;

struct string_part {
  std::int32_t tag = 0;
  std::string text;
  std::uint64_t offset = 0;
  bool has_offset = false;
  bool input = false;
};

// No single template string (the rendered output included) may grow beyond
// this, so a template cannot exhaust memory by concatenation.
inline constexpr std::uint64_t kMaxStringBytes = 256ULL << 20;

class string {
 public:
  string() = default;

  // One part holding `text`, with offset 0 present.
  static string from_text(std::string text, std::int32_t tag, bool input);

  const std::vector<string_part>& parts() const { return parts_; }
  std::uint64_t size() const { return size_; }
  bool empty() const { return size() == 0; }

  // Appends the parts of `other`, merging a part into the last one when both
  // carry the same input flag and are untagged, or continue one tagged value.
  void append(const string& other);
  // Appends a single part under the same merge rule.
  void append_part(const string_part& part);
  // Appends a part as it is, never merged.
  void push_back_part(string_part part);

  std::string str() const;

  // Parts covering bytes [start, end). Throws std::out_of_range
  // "Jinja byte slice exceeds string" for a range outside the text.
  string byte_slice(std::uint64_t start, std::uint64_t end) const;

  // Python-style code-point slice. Throws std::invalid_argument on a zero step
  // or malformed UTF-8.
  string slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step) const;

  std::int64_t length() const;  // code points
  bool is_lower() const;
  bool is_upper() const;

  // Case transforms of the whole text; parts stay aligned with the mapped
  // text and keep their offsets only where their text did not change.
  string to_lower() const;
  string to_upper() const;
  string to_title() const;
  string capitalize() const;

  // Strips code points of `chars` (or white space when absent) at either end.
  string strip(const std::optional<std::string>& chars, bool left, bool right) const;

  // Python str.split / str.rsplit; pieces keep their parts.
  std::vector<string> split(const std::optional<std::string>& separator, std::int64_t maxsplit, bool reverse) const;

  void retag(std::int32_t tag, bool with_offsets);
  void hash_into(value_hasher& hasher) const;

 private:
  // Throws std::length_error when the string would exceed kMaxStringBytes.
  void grow(std::uint64_t added);

  std::vector<string_part> parts_;
  std::vector<std::uint64_t> ends_;  // end offset of each part in the whole text
  std::uint64_t size_ = 0;
};

}  // namespace drelix::jinja
