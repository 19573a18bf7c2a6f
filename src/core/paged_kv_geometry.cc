/*
 * Validates a page geometry and sums the bytes of one page over its planes, with page_bytes
 * running validate first so that its casts of width and heads to unsigned never see a negative
 * value.
 */
#include "core/paged_kv_geometry.h"

#include <limits>
#include <stdexcept>

namespace drelix {

void PagedKVGeometry::validate() const {
  if (page_tokens != kPagedKVPageTokens) {
    throw std::invalid_argument("Paged KV device geometry requires 64-token pages");
  }
  if (planes.empty()) throw std::invalid_argument("Paged KV geometry has no planes");
  for (const PagedKVPlaneGeometry& plane : planes) {
    if (plane.width < 1 || plane.heads < 1) {
      throw std::invalid_argument("Paged KV plane extents must be positive");
    }
  }
}

std::uint64_t PagedKVGeometry::page_bytes() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  validate();
  const auto multiply = [](std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMax / a) throw std::overflow_error("Paged KV page size overflow");
    return a * b;
  };
  std::uint64_t total = 0;
  for (const PagedKVPlaneGeometry& plane : planes) {
    // For example, a BF16 plane of width 256 with 8 heads takes 2 * 64 = 128, then 32768, then
    // 262144 bytes.
    const std::uint64_t bytes =
        multiply(multiply(dtype_size(plane.dtype) * page_tokens, static_cast<std::uint64_t>(plane.width)),
                 static_cast<std::uint64_t>(plane.heads));
    if (bytes > kMax - total) throw std::overflow_error("Paged KV page size overflow");
    total += bytes;
  }
  return total;
}

}  // namespace drelix
