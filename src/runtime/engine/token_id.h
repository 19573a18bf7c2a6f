#pragma once

#include <cstdint>

namespace drelix {

// A vocabulary token identifier. Redeclaring this alias elsewhere with the
// same type is harmless.
using TokenId = std::int32_t;

}  // namespace drelix
