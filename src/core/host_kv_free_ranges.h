// Sorted, coalesced free byte ranges of the Host KV arena, shared by the live
// arena and its fit simulation. Internal to the arena.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/host_kv_arena.h"

namespace drelix::detail {

// Inserts [offset, offset + bytes) into sorted, coalesced free ranges, merging
// it with the neighbours it touches. The range must not overlap a free range.
inline void insert_free_range(std::vector<HostKVFreeRange>& ranges, std::uint64_t offset,
                              std::uint64_t bytes) {
  auto next = std::lower_bound(
      ranges.begin(), ranges.end(), offset,
      [](const HostKVFreeRange& range, std::uint64_t value) { return range.offset < value; });
  const bool joins_previous =
      next != ranges.begin() && std::prev(next)->offset + std::prev(next)->bytes == offset;
  const bool joins_next = next != ranges.end() && offset + bytes == next->offset;
  if (joins_previous && joins_next) {
    std::prev(next)->bytes += bytes + next->bytes;
    ranges.erase(next);
  } else if (joins_previous) {
    std::prev(next)->bytes += bytes;
  } else if (joins_next) {
    next->offset = offset;
    next->bytes += bytes;
  } else {
    ranges.insert(next, HostKVFreeRange{offset, bytes});
  }
}

// First fit: the lowest range that holds `bytes`; carves them from its front.
// Returns the offset, or nullopt when nothing fits.
inline std::optional<std::uint64_t> carve_first_fit(std::vector<HostKVFreeRange>& ranges,
                                                    std::uint64_t bytes) {
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    if (it->bytes < bytes) continue;
    const std::uint64_t offset = it->offset;
    if (it->bytes == bytes) {
      ranges.erase(it);
    } else {
      it->offset += bytes;
      it->bytes -= bytes;
    }
    return offset;
  }
  return std::nullopt;
}

}  // namespace drelix::detail
