#pragma once

#include <cstdint>

namespace drelix::models::qwen3_5::frontend {

// A snapshot of the media preprocessing cache; all zero without a cache.
struct MediaCacheStats {
  std::uint64_t cache_capacity_bytes = 0;
  std::uint64_t live_capacity_bytes = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t cached_entries = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t queued_tasks = 0;
  std::uint64_t running_tasks = 0;
  std::uint32_t workers = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t singleflight_waits = 0;
  std::uint64_t evictions = 0;
  std::uint64_t rejected = 0;
};

}  // namespace drelix::models::qwen3_5::frontend
