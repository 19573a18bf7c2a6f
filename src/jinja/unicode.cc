/*
 * Turns UTF-8 text into code points with their byte ranges and resolves Python slice bounds, so
 * that callers can count in code points and cut in bytes.
 */
#include "jinja/unicode.h"

#include <limits>
#include <stdexcept>

#include "text/utf8.h"

namespace drelix::jinja {

std::vector<code_point_span> decode_code_points(std::string_view text) {
  std::vector<code_point_span> result;
  // Enough for any text, since a code point takes at least one byte.
  result.reserve(text.size());
  std::uint64_t position = 0;
  while (position < text.size()) {
    const auto decoded = text::decode_utf8_codepoint_at(text, position, "Jinja string");
    result.push_back({decoded.codepoint, position, position + decoded.length});
    position += decoded.length;
  }
  return result;
}

std::uint64_t count_code_points(std::string_view text) {
  std::uint64_t count = 0;
  std::uint64_t position = 0;
  while (position < text.size()) {
    position += text::decode_utf8_codepoint_at(text, position, "Jinja string").length;
    ++count;
  }
  return count;
}

normalized_slice normalize_slice(std::uint64_t length, std::optional<std::int64_t> start,
                                 std::optional<std::int64_t> stop, std::int64_t step) {
  if (step == 0) throw std::invalid_argument("slice step cannot be zero");
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::overflow_error("Jinja sequence exceeds int64");
  }
  const auto n = static_cast<std::int64_t>(length);
  // Going backwards, the valid positions run from n - 1 down to -1, which stands for "before the
  // first". For length 5 and step 1, start -2 becomes 3 and start -10 is clamped to 0.
  const std::int64_t lower = step < 0 ? -1 : 0;
  const std::int64_t upper = step < 0 ? n - 1 : n;
  const auto adjust = [&](std::int64_t index) {
    if (index < 0) index += n;  // cannot overflow: index < 0 and n >= 0
    if (index > upper) return upper;
    if (index < lower) return lower;
    return index;
  };
  normalized_slice result;
  result.step = step;
  result.start = start ? adjust(*start) : (step < 0 ? upper : 0);
  // A missing stop of a backward slice is -1 and must bypass adjust, which would read -1 as the
  // last element. Length 5 with step -1 and no bounds gives 4 down to -1.
  result.stop = stop ? adjust(*stop) : (step < 0 ? -1 : n);
  return result;
}

bool is_space_code_point(std::uint32_t code_point) {
  if ((code_point >= 0x1C && code_point <= 0x1F) || code_point == 0x85) return true;
  return text::is_unicode_whitespace(code_point);
}

}  // namespace drelix::jinja
