// Checked unsigned arithmetic of the planners' arena sizes: a result that
// does not fit throws std::overflow_error with the caller's message.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace drelix::runtime {

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* message) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) throw std::overflow_error(message);
  return a * b;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* message) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) throw std::overflow_error(message);
  return a + b;
}

}  // namespace drelix::runtime
