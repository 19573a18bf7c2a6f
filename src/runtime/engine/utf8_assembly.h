#pragma once

#include <string>

namespace drelix::runtime {

// Takes the complete text out of `pending` (token bytes appended in order):
// valid sequences pass, each maximal ill-formed subpart becomes one U+FFFD,
// and a sequence cut off by the end of the buffer stays in `pending`.
std::string take_complete_text(std::string& pending);

}  // namespace drelix::runtime
