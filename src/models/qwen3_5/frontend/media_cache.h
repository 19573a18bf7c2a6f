// MediaPreprocessCache: runs media preparations (decode, resize, patch
// writing) on a host worker pool and shares their results. A request asks
// for each of its items under a MediaCacheKey: a retained result is returned
// at once; a key already being prepared by another request is joined (single
// flight); otherwise the preparation is submitted to the pool. The request
// later waits for each item, bounded by its PreparationControl. A gate limits
// how many requests prepare media at once so their payloads cannot exhaust
// the live-byte account together.
//
// Threads: request threads call acquire, begin_prepare, wait and stats; pool
// workers run the preparations. Locks: the state mutex, each flight's mutex,
// the gate's mutex and the account's mutex, never two at once (except the
// account inside the state mutex when an eviction frees a payload).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/frontend/media_cache_stats.h"
#include "models/qwen3_5/frontend/prompt_input.h"

namespace drelix::models::qwen3_5::frontend {

struct MediaCacheState;

// One preparation in progress, shared by its pool task and every waiter.
struct MediaCacheFlight {
  std::mutex mutex;
  std::condition_variable ready;
  // Guarded by `mutex`.
  PreparedMedia result;  // valid when done and no error
  std::exception_ptr error;
  std::int64_t started_ns = 0;
  std::int64_t finished_ns = 0;
  std::uint64_t patch_bytes = 0;
  bool done = false;
};

// Per-request counters that PendingMedia::wait adds to.
struct MediaWaitStatistics {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t singleflight_waits = 0;
  std::uint64_t built_patch_bytes = 0;
  std::uint64_t reused_patch_bytes = 0;
  double media_preprocess_work = 0.0;  // seconds of preparation this request started
};

struct PendingMedia {
  static constexpr std::uint8_t kHit = 0;
  static constexpr std::uint8_t kStarted = 1;
  static constexpr std::uint8_t kJoined = 2;

  std::uint8_t status = kHit;
  PreparedMedia ready;                       // kHit
  std::shared_ptr<MediaCacheFlight> flight;  // kStarted, kJoined

  // The prepared item (sharing its payload). Waits in 10 ms slices, checking
  // `control` with "preparation"; rethrows the preparation's own failure.
  PreparedMedia wait(const PreparationControl& control, MediaWaitStatistics& stats) const;
};

class MediaPreparationGate;

// One request's slot in the gate; releases it when destroyed.
class MediaPreparationLease {
 public:
  MediaPreparationLease() = default;
  explicit MediaPreparationLease(std::shared_ptr<MediaPreparationGate> gate) : gate_(std::move(gate)) {}
  MediaPreparationLease(MediaPreparationLease&&) noexcept = default;
  MediaPreparationLease& operator=(MediaPreparationLease&& other) noexcept;
  ~MediaPreparationLease();

 private:
  std::shared_ptr<MediaPreparationGate> gate_;
};

class MediaPreparationGate : public std::enable_shared_from_this<MediaPreparationGate> {
 public:
  explicit MediaPreparationGate(std::uint64_t capacity) : capacity_(capacity) {}

  // Waits (10 ms slices, checking `control` with "preparation") for a slot.
  MediaPreparationLease acquire(const PreparationControl& control);
  // Returns a slot; releasing with none in use ends the process.
  void release();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const;

 private:
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_use_ = 0;  // guarded by mutex_
};

// Workers for `threads`: the argument itself, or for 0 the hardware
// concurrency (1 when it reports 0) capped at 16.
std::uint32_t resolve_media_worker_count(std::uint32_t threads, std::uint32_t hardware_concurrency);

// Gate slots: live bytes / maximum request payload when that exceeds 1.
std::uint64_t media_gate_capacity(std::uint64_t live_bytes, std::uint64_t max_request_payload_bytes);

class MediaPreprocessCache {
 public:
  using PrepareFn = std::function<PreparedMedia()>;

  // std::invalid_argument "media live-byte capacity must be nonzero", "media
  // preprocessing threads must be in [1,64]" or "maximum request media
  // payload exceeds media live-byte capacity", in that order.
  MediaPreprocessCache(std::uint64_t cache_bytes, std::uint64_t live_bytes, std::uint32_t threads,
                       std::uint64_t max_request_payload_bytes);
  ~MediaPreprocessCache();
  MediaPreprocessCache(const MediaPreprocessCache&) = delete;
  MediaPreprocessCache& operator=(const MediaPreprocessCache&) = delete;

  // A retained result, a joined flight, or a newly submitted preparation of
  // `fn` (which runs on a worker; `control` is copied for it). A failed
  // submission fails the flight and every request that joined it, and the
  // error is rethrown.
  PendingMedia begin_prepare(const MediaCacheKey& key, const PreparationControl& control, PrepareFn fn);

  // A zero-filled payload charged to the live-byte account (see
  // allocate_payload in media_cache_state.h).
  std::shared_ptr<PreparedMediaPayload> allocate_payload(std::uint64_t element_count,
                                                         const PreparationControl& control);

  MediaPreparationGate& gate();
  std::uint32_t worker_count() const;
  MediaCacheStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelix::models::qwen3_5::frontend
