// Unicode case data that utf8proc does not expose: the Cased and
// Case_Ignorable properties and the unconditional full case mappings of
// SpecialCasing; and the simple mappings and Lowercase/Uppercase properties
// of the code points whose case data is newer than the distribution's
// utf8proc (those answer in utf8proc's place). Generated into case_tables.cc
// from the pinned Unicode Character Database; sorted for binary search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drelix::jinja::detail {

struct code_point_range {
  std::uint32_t first;
  std::uint32_t last;
};

struct special_casing {
  std::uint32_t code_point;
  const char* lower;
  const char* title;
  const char* upper;
};

struct case_update {
  std::uint32_t code_point;
  std::uint32_t lower;
  std::uint32_t title;
  std::uint32_t upper;
  bool is_lower;
  bool is_upper;
};

extern const code_point_range kCased[];
extern const std::size_t kCasedCount;
extern const code_point_range kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;
extern const special_casing kSpecialCasing[];
extern const std::size_t kSpecialCasingCount;
extern const case_update kCaseUpdates[];
extern const std::size_t kCaseUpdatesCount;

}  // namespace drelix::jinja::detail
