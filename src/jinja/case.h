// Unicode case operations on UTF-8 text for the template engine's string
// builtins: full case mapping with special casing and the Greek final-sigma
// rule, and the lower/upper predicates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drelix::jinja {

enum class case_mode : int { lower = 0, upper = 1, title = 2, capitalize = 3 };

bool is_cased(std::uint32_t code_point);
bool is_case_ignorable(std::uint32_t code_point);

// Maps the whole text; `offsets` (ascending byte offsets into the input) are
// rewritten to the matching offsets of the output. Throws std::invalid_argument
// on malformed UTF-8.
std::string convert_case(std::string_view text, case_mode mode, std::vector<std::uint64_t>& offsets);

// True when the text holds a cased character and all cased characters are
// lower (upper) case.
bool is_lower_text(std::string_view text);
bool is_upper_text(std::string_view text);

}  // namespace drelix::jinja
