/*
 * Range-checks before narrowing, so 2^31 throws instead of turning negative once stored in a
 * signed 32-bit field.
 */
#include "models/qwen3_5/program/decode/decode_io_records.h"

#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {

std::uint32_t checked_nonnegative(std::int64_t value, const char* what) {
  if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) throw std::overflow_error(what);
  return static_cast<std::uint32_t>(value);
}

}  // namespace drelix::models::qwen3_5
