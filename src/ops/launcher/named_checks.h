#pragma once
// Argument checks whose message names an operand: the text is
// prefix + name + suffix, built only on failure so that entries allocate no
// host memory on the success path.

namespace ops::detail {

// Throws std::invalid_argument(prefix + name + suffix) unless `ok`.
void require_named(bool ok, const char* prefix, const char* name, const char* suffix);

}  // namespace ops::detail
