// Shared state of the media preprocessing cache: the live-byte account that
// every patch payload in the process is charged to, and the retained entries
// with their least-recently-used order, counters and the preparations in
// flight. Used by MediaPreprocessCache, its pool tasks and media preparation.
//
// Locks: MediaCacheState::mutex guards every field below it; the account has
// its own mutex. Lock order: the state mutex before the account mutex (the
// only nesting is a payload whose last reference is dropped by an eviction);
// the account mutex is never held while the state mutex is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/frontend/prompt_input.h"

namespace drelix::models::qwen3_5::frontend {

struct MediaCacheFlight;

class MemoryAccount {
 public:
  explicit MemoryAccount(std::uint64_t capacity) : capacity_(capacity) {}

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;

  // Charges `bytes` when they fit now; never waits.
  bool try_charge(std::uint64_t bytes);
  // Returns bytes and wakes every waiter. Releasing more than is charged is a
  // broken invariant that ends the process.
  void release(std::uint64_t bytes);
  // Waits up to 10 ms or until a release.
  void wait_for_release();

 private:
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t used_ = 0;  // guarded by mutex_
};

struct MediaCacheEntry {
  PreparedMedia media;  // holds one reference to the payload
  std::uint64_t bytes = 0;
  std::list<MediaCacheKey>::iterator position;
};

struct MediaCacheState {
  MediaCacheState(std::uint64_t cache_capacity, std::uint64_t live_capacity)
      : cache_capacity(cache_capacity), account(std::make_shared<MemoryAccount>(live_capacity)) {}

  const std::uint64_t cache_capacity;  // 0 retains nothing
  const std::shared_ptr<MemoryAccount> account;

  std::mutex mutex;
  // Everything below is guarded by `mutex`.
  std::list<MediaCacheKey> lru;  // most recently used first
  std::unordered_map<MediaCacheKey, MediaCacheEntry, MediaCacheKeyHash> entries;
  std::unordered_map<MediaCacheKey, std::shared_ptr<MediaCacheFlight>, MediaCacheKeyHash> flights;
  std::uint64_t resident_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t singleflight_waits = 0;
  std::uint64_t evictions = 0;
  std::uint64_t rejected = 0;

  // The three below require `mutex` held.
  void touch(MediaCacheEntry& entry);
  bool evict_one();
  // Retains a finished preparation, evicting from the back of the LRU list
  // until it fits; false (counted in `rejected`) when it cannot.
  bool retain(const MediaCacheKey& key, const PreparedMedia& media, std::uint64_t bytes);
};

// A zero-filled payload of `element_count` BF16 values charged to the live
// account. Waits (evicting retained entries first, then in 10 ms slices,
// checking `control` with "preparation" on every pass) until the bytes fit.
// std::invalid_argument for 0 elements, std::overflow_error past 2^63 - 1,
// RequestError MediaBudget when the payload alone exceeds the live capacity.
std::shared_ptr<PreparedMediaPayload> allocate_payload(MediaCacheState& state, std::uint64_t element_count,
                                                       const PreparationControl& control);

}  // namespace drelix::models::qwen3_5::frontend
