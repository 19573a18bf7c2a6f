/*
 * Prepares media items on a worker pool so that concurrent requests for one key share a single
 * run. begin_prepare looks the key up under the state mutex and hands back a retained result, an
 * existing flight or a new one whose task it submits. The task runs the caller's function, offers
 * the result to the cache, publishes it in the flight and removes the flight from the map.
 * PendingMedia::wait later collects the result or rethrows the failure. begin_prepare takes no
 * gate slot itself, so a request acquires its lease separately.
 */
#include "models/qwen3_5/frontend/media_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/host_worker_pool.h"
#include "models/qwen3_5/frontend/media_cache_state.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

constexpr const char* kPhase = "preparation";
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

std::int64_t now_ns() { return steady_now().time_since_epoch().count(); }

void finish_flight(MediaCacheFlight& flight, PreparedMedia result, std::exception_ptr error,
                   std::uint64_t patch_bytes, std::int64_t started_ns) {
  {
    // The fields change under one lock together with done, so a waiter that sees done also sees
    // the matching result, error and times. Notifying is left to the caller.
    std::lock_guard lock(flight.mutex);
    flight.result = std::move(result);
    flight.error = std::move(error);
    flight.patch_bytes = patch_bytes;
    flight.started_ns = started_ns;
    flight.finished_ns = now_ns();
    flight.done = true;
  }
}

void erase_flight(MediaCacheState& state, const MediaCacheKey& key) {
  std::lock_guard lock(state.mutex);
  state.flights.erase(key);
}

// The pool task of one preparation; never throws (its failure travels in the
// flight).
void run_preparation(const std::shared_ptr<MediaCacheState>& state,
                     const std::shared_ptr<MediaCacheFlight>& flight, const MediaCacheKey& key,
                     const PreparationControl& control, const MediaPreprocessCache::PrepareFn& fn) {
  const std::int64_t started = now_ns();
  PreparedMedia result;
  std::exception_ptr error;
  std::uint64_t bytes = 0;
  try {
    result = fn();
    // This is the starting request's control. If it throws, the finished result is not retained
    // and joined requests receive the error as well.
    control.check(kPhase);
    bytes = result.patch_bytes();
    std::lock_guard lock(state->mutex);
    state->retain(key, result, bytes);
  } catch (...) {
    error = std::current_exception();
    result = PreparedMedia{};  // a failed preparation gives its payload back now
    bytes = 0;
  }
  // The order matters: a successful retain has already run, so until the erase a new request finds
  // the entry or the flight. Erasing before retaining would open a gap in which the same key is
  // prepared again. Waiters hold their own reference to the flight.
  finish_flight(*flight, std::move(result), std::move(error), bytes, started);
  erase_flight(*state, key);
  flight->ready.notify_all();
}

}  // namespace

PreparedMedia PendingMedia::wait(const PreparationControl& control, MediaWaitStatistics& stats) const {
  control.check(kPhase);
  if (status == kHit) {
    ++stats.cache_hits;
    stats.reused_patch_bytes += ready.patch_bytes();
    return ready;
  }
  if (!flight) throw std::logic_error("pending media has no preprocessing flight");
  std::unique_lock lock(flight->mutex);
  // The loop absorbs spurious wakeups, and the timed slice lets control end the wait while the
  // preparation is still running.
  while (!flight->done) {
    control.check(kPhase);
    flight->ready.wait_for(lock, kWaitSlice);
  }
  if (flight->error) std::rethrow_exception(flight->error);
  // Only the starter books the time and built bytes; joined requests book the same bytes as
  // reused, so work is not counted twice. A difference of 2500000000 ns adds 2.5. A failed flight
  // has already thrown and adds nothing.
  if (status == kStarted) {
    ++stats.cache_misses;
    stats.built_patch_bytes += flight->patch_bytes;
    stats.media_preprocess_work += static_cast<double>(flight->finished_ns - flight->started_ns) / 1e9;
  } else {
    ++stats.singleflight_waits;
    stats.reused_patch_bytes += flight->patch_bytes;
  }
  return flight->result;
}

MediaPreparationLease& MediaPreparationLease::operator=(MediaPreparationLease&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back before the new one is taken over. The move leaves other
    // empty, so its destructor releases nothing.
    if (gate_) gate_->release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

MediaPreparationLease::~MediaPreparationLease() {
  if (gate_) gate_->release();
}

MediaPreparationLease MediaPreparationGate::acquire(const PreparationControl& control) {
  control.check(kPhase);
  std::unique_lock lock(mutex_);
  while (in_use_ >= capacity_) {
    freed_.wait_for(lock, kWaitSlice);
    // The mutex is dropped around the check so that release can run meanwhile, and a throw leaves
    // no slot counted. The loop then tests again because another thread may have taken the freed
    // slot.
    lock.unlock();
    control.check(kPhase);
    lock.lock();
  }
  ++in_use_;
  lock.unlock();
  // shared_from_this needs a gate owned by a shared_ptr; the lease then keeps the gate alive until
  // its slot is returned.
  return MediaPreparationLease(shared_from_this());
}

void MediaPreparationGate::release() {
  {
    std::lock_guard lock(mutex_);
    // Decrementing 0 would wrap the unsigned count to its maximum, and later acquires would see
    // the gate as full.
    if (in_use_ == 0) {
      std::fprintf(stderr, "media preparation gate released with no slot in use\n");
      std::abort();
    }
    --in_use_;
  }
  freed_.notify_one();
}

std::uint64_t MediaPreparationGate::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint32_t resolve_media_worker_count(std::uint32_t threads, std::uint32_t hardware_concurrency) {
  if (threads != 0) return threads;
  return std::min<std::uint32_t>(std::max<std::uint32_t>(hardware_concurrency, 1), 16);
}

std::uint64_t media_gate_capacity(std::uint64_t live_bytes, std::uint64_t max_request_payload_bytes) {
  if (max_request_payload_bytes == 0) return 1;
  // Division rounds down so that requests of the maximum size fit together: 1000 live bytes and a
  // 300-byte maximum give 3 slots, 900 bytes in all.
  const std::uint64_t quotient = live_bytes / max_request_payload_bytes;
  return quotient > 1 ? quotient : 1;
}

// Members are destroyed in reverse order: the pool (stopping and joining its
// workers) first, then the gate, then the state.
struct MediaPreprocessCache::Impl {
  std::uint32_t worker_count = 0;
  std::shared_ptr<MediaCacheState> state;
  std::shared_ptr<MediaPreparationGate> gate;
  std::shared_ptr<HostWorkerPool> pool;
};

MediaPreprocessCache::MediaPreprocessCache(std::uint64_t cache_bytes, std::uint64_t live_bytes,
                                           std::uint32_t threads, std::uint64_t max_request_payload_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->worker_count = resolve_media_worker_count(threads, std::thread::hardware_concurrency());
  if (live_bytes == 0) throw std::invalid_argument("media live-byte capacity must be nonzero");
  if (impl_->worker_count < 1 || impl_->worker_count > 64) {
    throw std::invalid_argument("media preprocessing threads must be in [1,64]");
  }
  if (live_bytes < max_request_payload_bytes) {
    throw std::invalid_argument("maximum request media payload exceeds media live-byte capacity");
  }
  impl_->state = std::make_shared<MediaCacheState>(cache_bytes, live_bytes);
  impl_->gate =
      std::make_shared<MediaPreparationGate>(media_gate_capacity(live_bytes, max_request_payload_bytes));
  // Eight queued tasks per worker, but at least 64: 4 workers get 64, 16 get 128.
  const std::uint64_t queue = std::max<std::uint64_t>(8ull * impl_->worker_count, 64);
  impl_->pool = make_host_worker_pool(impl_->worker_count, queue);
}

MediaPreprocessCache::~MediaPreprocessCache() = default;

PendingMedia MediaPreprocessCache::begin_prepare(const MediaCacheKey& key, const PreparationControl& control,
                                                 PrepareFn fn) {
  control.check(kPhase);
  const std::shared_ptr<MediaCacheState>& state = impl_->state;
  PendingMedia pending;
  {
    // Lookup and flight insertion share one critical section; otherwise two requests could both
    // miss and prepare the same key twice.
    std::lock_guard lock(state->mutex);
    if (const auto entry = state->entries.find(key); entry != state->entries.end()) {
      state->touch(entry->second);
      ++state->hits;
      pending.status = PendingMedia::kHit;
      pending.ready = entry->second.media;
      return pending;
    }
    if (const auto flight = state->flights.find(key); flight != state->flights.end()) {
      ++state->singleflight_waits;
      pending.status = PendingMedia::kJoined;
      pending.flight = flight->second;
      return pending;
    }
    pending.status = PendingMedia::kStarted;
    pending.flight = std::make_shared<MediaCacheFlight>();
    state->flights.emplace(key, pending.flight);
    ++state->misses;
  }
  try {
    impl_->pool->submit_task(
        [state, flight = pending.flight, key, task_control = control, task_fn = std::move(fn)] {
          run_preparation(state, flight, key, task_control, task_fn);
        },
        [&control] { control.check(kPhase); });
  } catch (...) {
    // No worker will complete this flight, so it is finished here: joined requests get the error,
    // and erasing the key lets a later request try again.
    const std::int64_t now = now_ns();
    finish_flight(*pending.flight, PreparedMedia{}, std::current_exception(), 0, now);
    erase_flight(*state, key);
    pending.flight->ready.notify_all();
    throw;
  }
  return pending;
}

std::shared_ptr<PreparedMediaPayload> MediaPreprocessCache::allocate_payload(
    std::uint64_t element_count, const PreparationControl& control) {
  return frontend::allocate_payload(*impl_->state, element_count, control);
}

MediaPreparationGate& MediaPreprocessCache::gate() { return *impl_->gate; }

std::uint32_t MediaPreprocessCache::worker_count() const { return impl_->worker_count; }

MediaCacheStats MediaPreprocessCache::stats() const {
  MediaCacheStats out;
  const MediaCacheState& state = *impl_->state;
  {
    std::lock_guard lock(impl_->state->mutex);
    out.cache_capacity_bytes = state.cache_capacity;
    out.live_capacity_bytes = state.account->capacity();
    out.cached_bytes = state.resident_bytes;
    out.cached_entries = state.entries.size();
    out.in_flight = state.flights.size();
    out.hits = state.hits;
    out.misses = state.misses;
    out.singleflight_waits = state.singleflight_waits;
    out.evictions = state.evictions;
    out.rejected = state.rejected;
  }
  // Read after the state mutex is released, so live_bytes and the pool figures may reflect a
  // slightly later moment than the cache counters.
  out.live_bytes = state.account->used();
  const HostWorkerPool::Statistics pool = impl_->pool->statistics();
  out.workers = pool.worker_count;
  out.queued_tasks = pool.queued;
  out.running_tasks = pool.running;
  return out;
}

}  // namespace drelix::models::qwen3_5::frontend
