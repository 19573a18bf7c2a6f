/*
 * Throws on a failed operand check, for which all three texts must be non-null.
 */
#include "ops/launcher/named_checks.h"

#include <stdexcept>
#include <string>

namespace ops::detail {

void require_named(bool ok, const char* prefix, const char* name, const char* suffix) {
  if (!ok) throw std::invalid_argument(std::string(prefix) + name + suffix);
}

}  // namespace ops::detail
