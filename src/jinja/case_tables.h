// Unicode case data that utf8proc does not expose: the Cased and
// Case_Ignorable properties and the unconditional full case mappings of
// SpecialCasing. Generated into case_tables.cc; sorted for binary search.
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

extern const code_point_range kCased[];
extern const std::size_t kCasedCount;
extern const code_point_range kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;
extern const special_casing kSpecialCasing[];
extern const std::size_t kSpecialCasingCount;

}  // namespace drelix::jinja::detail
