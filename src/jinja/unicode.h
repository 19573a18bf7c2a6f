// Code-point helpers of the template engine: decoding of string values,
// Python slice normalisation and the white-space class of split and strip.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drelix::jinja {

struct code_point_span {
  std::uint32_t code_point = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Decodes with the label "Jinja string"; malformed UTF-8 throws
// std::invalid_argument.
std::vector<code_point_span> decode_code_points(std::string_view text);
std::uint64_t count_code_points(std::string_view text);

struct normalized_slice {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t step = 1;
};

// Python's slice.indices. Throws std::invalid_argument "slice step cannot be
// zero" and std::overflow_error "Jinja sequence exceeds int64".
normalized_slice normalize_slice(std::uint64_t length, std::optional<std::int64_t> start,
                                 std::optional<std::int64_t> stop, std::int64_t step);

// Unicode white space plus U+001C..U+001F and U+0085 (Python's str.isspace).
bool is_space_code_point(std::uint32_t code_point);

}  // namespace drelix::jinja
