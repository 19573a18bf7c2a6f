// Saturating unsigned arithmetic of the planners: a result that does not fit
// stays at the type's maximum, which stands for an unbounded or refused cost.
// Pure, never throws.
#pragma once

#include <cstdint>
#include <limits>

namespace drelix::runtime {

inline constexpr std::uint64_t kUnboundedCost = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kUnboundedCost - b ? kUnboundedCost : a + b;
}

constexpr std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) noexcept {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return a > max - b ? max : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > kUnboundedCost ? kUnboundedCost : static_cast<std::uint64_t>(product);
}

// ceil(x * c / 2^32), exact in 128 bits, saturated; 0 when x or c is 0.
constexpr std::uint64_t q32_product(std::uint64_t x, std::uint64_t c) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * c;
  const unsigned __int128 rounded = (product >> 32) + ((product & 0xffffffffu) != 0 ? 1 : 0);
  return rounded > kUnboundedCost ? kUnboundedCost : static_cast<std::uint64_t>(rounded);
}

}  // namespace drelix::runtime
