/*
 * Maps the case of UTF-8 text one code point at a time and tests whether text is all lower or all
 * upper case. For each code point convert_case first settles a mode, then tries the sigma rule,
 * the special casings and last the simple mappings. Simple mappings and case tests ask the update
 * table before utf8proc, so its entries win. The table lookups are binary searches and need sorted
 * tables.
 */
#include "jinja/case.h"

#include <algorithm>
#include <utf8proc.h>

#include "jinja/case_tables.h"
#include "jinja/unicode.h"
#include "text/utf8.h"

namespace drelix::jinja {
namespace {

// The search finds the first range that starts after cp, so only the range before it can hold cp;
// ranges must not overlap. With ranges 10-20 and 30-40, cp 25 stops at the second, and 25 > 20
// gives false. A cp below the first range has no predecessor to read.
bool in_ranges(const detail::code_point_range* ranges, std::size_t count, std::uint32_t cp) {
  const auto* end = ranges + count;
  const auto* it = std::upper_bound(ranges, end, cp, [](std::uint32_t c, const detail::code_point_range& r) {
    return c < r.first;
  });
  return it != ranges && cp <= (it - 1)->last;
}

const detail::special_casing* special_for(std::uint32_t cp) {
  const auto* begin = detail::kSpecialCasing;
  const auto* end = begin + detail::kSpecialCasingCount;
  const auto* it = std::lower_bound(begin, end, cp, [](const detail::special_casing& s, std::uint32_t c) {
    return s.code_point < c;
  });
  // Without an exact entry the search stops at the next larger one, or at the end, so both are
  // ruled out here.
  return it != end && it->code_point == cp ? it : nullptr;
}

// The newer case data of a code point that utf8proc's data predates.
const detail::case_update* update_for(std::uint32_t cp) {
  const auto* begin = detail::kCaseUpdates;
  const auto* end = begin + detail::kCaseUpdatesCount;
  const auto* it = std::lower_bound(begin, end, cp, [](const detail::case_update& u, std::uint32_t c) {
    return u.code_point < c;
  });
  return it != end && it->code_point == cp ? it : nullptr;
}

// Expects lower, title or upper: capitalize would fall through to the upper mapping, so
// convert_case resolves it beforehand.
std::uint32_t simple_mapping(std::uint32_t c, case_mode m) {
  if (const auto* update = update_for(c)) {
    return m == case_mode::lower ? update->lower : (m == case_mode::title ? update->title : update->upper);
  }
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return static_cast<std::uint32_t>(m == case_mode::lower   ? utf8proc_tolower(cp)
                                    : m == case_mode::title ? utf8proc_totitle(cp)
                                                            : utf8proc_toupper(cp));
}

bool has_case(std::uint32_t c, bool lower) {
  if (const auto* update = update_for(c)) return lower ? update->is_lower : update->is_upper;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return lower ? utf8proc_islower(cp) : utf8proc_isupper(cp);
}

// Whether the nearest code point before (step -1) or after (step +1) index k,
// skipping case-ignorable ones, is cased.
bool cased_neighbour(const std::vector<code_point_span>& points, std::size_t k, int step) {
  // The index is signed so that stepping back from 0 gives -1 and ends the loop instead of
  // wrapping.
  std::int64_t i = static_cast<std::int64_t>(k) + step;
  while (i >= 0 && i < static_cast<std::int64_t>(points.size())) {
    const std::uint32_t cp = points[static_cast<std::size_t>(i)].code_point;
    if (!is_case_ignorable(cp)) return is_cased(cp);
    i += step;
  }
  return false;
}

bool text_case_is(std::string_view text, bool lower) {
  bool seen = false;
  for (const auto& point : decode_code_points(text)) {
    // Uncased characters neither pass nor fail the text: "a1" is lower, while "123" leaves seen
    // false and is neither lower nor upper.
    if (!is_cased(point.code_point)) continue;
    if (!has_case(point.code_point, lower)) return false;
    seen = true;
  }
  return seen;
}

}  // namespace

bool is_cased(std::uint32_t cp) { return in_ranges(detail::kCased, detail::kCasedCount, cp); }

bool is_case_ignorable(std::uint32_t cp) {
  return in_ranges(detail::kCaseIgnorable, detail::kCaseIgnorableCount, cp);
}

std::string convert_case(std::string_view text, case_mode mode, std::vector<std::uint64_t>& offsets) {
  const auto points = decode_code_points(text);
  std::string out;
  out.reserve(text.size());
  std::size_t j = 0;
  while (j < offsets.size() && offsets[j] == 0) ++j;
  // Starts true so that title mode raises the first letter. Any uncased character sets it again,
  // so "it's" becomes "It'S".
  bool previous_uncased = true;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const std::uint32_t c = points[k].code_point;
    case_mode m = mode;
    if (mode == case_mode::capitalize) m = k == 0 ? case_mode::title : case_mode::lower;
    if (mode == case_mode::title) m = previous_uncased ? case_mode::title : case_mode::lower;
    // Sigma becomes the final form only with a cased letter before it and none after it; a lone
    // sigma gets the ordinary form.
    if (m == case_mode::lower && c == 0x03A3) {
      const bool before = cased_neighbour(points, k, -1);
      const bool after = cased_neighbour(points, k, +1);
      out += (before && !after) ? "\xCF\x82" : "\xCF\x83";
    } else if (const auto* special = special_for(c)) {
      out += m == case_mode::lower ? special->lower : (m == case_mode::title ? special->title : special->upper);
    } else {
      out += text::encode_utf8_codepoint(simple_mapping(c, m));
    }
    previous_uncased = !is_cased(c);
    // An offset moves to the end of the output for the code point that reaches it: if a leading
    // two-byte character maps to three bytes, offset 2 becomes 3. Since j only advances, the
    // offsets must be ascending.
    while (j < offsets.size() && points[k].end >= offsets[j]) {
      offsets[j] = out.size();
      ++j;
    }
  }
  return out;
}

bool is_lower_text(std::string_view text) { return text_case_is(text, true); }
bool is_upper_text(std::string_view text) { return text_case_is(text, false); }

}  // namespace drelix::jinja
