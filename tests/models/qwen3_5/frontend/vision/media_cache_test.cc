/*
 * Drives the preprocessing cache through its public calls: begin_prepare starts, joins or finds
 * the work for a key, and wait on the returned handle yields the payload or rethrows the failure
 * while filling that caller's statistics. Preparations block on a latch, so a test decides how
 * long a flight stays open and whether a second request joins it. Further tests cover
 * cancellation, failures, a full queue and the slot gate. Checks that need an empty flight table
 * first poll until the worker has cleaned up.
 */
#include "models/qwen3_5/frontend/media_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "media_test_keys.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using media_test::kMiB;

using media_test::key_of;

// A gate the test opens to let blocked preparations finish.
class Latch {
 public:
  // The flag is never cleared, so a preparation that reaches wait() after the opening passes
  // straight through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Several preparations may be blocked on one latch, so all of them are woken.
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers both spurious wakeups and an open() that came before the wait.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A finished flight leaves the flight table just after its waiters see it
// done; waits (bounded) until no preparation is in flight.
void wait_until_idle(const MediaPreprocessCache& cache) {
  // The bound turns a stuck flight into a failed assertion instead of a hanging test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cache.stats().in_flight != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A fatal assertion returns only from this helper; the calling test carries on after it.
  ASSERT_EQ(cache.stats().in_flight, 0u);
}

// A preparation that counts its runs, waits for `latch` and returns a payload
// of `elements` values.
MediaPreprocessCache::PrepareFn blocking_fn(MediaPreprocessCache& cache, Latch& latch, std::atomic<int>& runs,
                                            std::uint64_t elements = 1536) {
  // The cache, latch and counter are captured by reference and must stay alive until the run ends.
  // `elements` is a parameter of this function, so it is copied.
  return [&cache, &latch, &runs, elements] {
    // Counting before the latch lets a test see that a run has started while it is still blocked.
    ++runs;
    latch.wait();
    PreparedMedia m;
    m.item.kind = 1;
    m.payload = cache.allocate_payload(elements, PreparationControl{});
    m.payload->data[0] = 0x3F80;
    return m;
  };
}

TEST(MediaPreprocessCache, ConstructionRules) {
  // A request of 0 threads derives the count from the second argument, clamped to 1 through 16: 32
  // gives 16 and 0 gives 1. A nonzero request is taken as it stands.
  EXPECT_EQ(resolve_media_worker_count(0, 32), 16u);
  EXPECT_EQ(resolve_media_worker_count(0, 0), 1u);
  EXPECT_EQ(resolve_media_worker_count(0, 6), 6u);
  EXPECT_EQ(resolve_media_worker_count(3, 32), 3u);
  // The capacity is the whole number of maximum payloads that fit in the live bytes, at least one:
  // 1024 / 384 gives 2, and 300 / 384 gives 0, raised to 1. A maximum payload of 0 also gives 1.
  EXPECT_EQ(media_gate_capacity(1024 * kMiB, 384 * kMiB), 2u);
  EXPECT_EQ(media_gate_capacity(300 * kMiB, 384 * kMiB), 1u);
  EXPECT_EQ(media_gate_capacity(300 * kMiB, 0), 1u);

  auto message = [](std::uint64_t live, std::uint32_t threads, std::uint64_t payload) -> std::string {
    try {
      MediaPreprocessCache cache(0, live, threads, payload);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  // The arguments break more than one rule on purpose: 65 threads is invalid as well, yet the
  // live-byte message must come first.
  EXPECT_EQ(message(0, 65, 1), "media live-byte capacity must be nonzero");
  EXPECT_EQ(message(kMiB, 65, 1), "media preprocessing threads must be in [1,64]");
  EXPECT_EQ(message(256 * kMiB, 2, 384 * kMiB),
            "maximum request media payload exceeds media live-byte capacity");
  // Both upper bounds are inclusive: 64 threads pass, and so does a payload as large as the live
  // capacity.
  EXPECT_EQ(message(kMiB, 64, kMiB), "");

  MediaPreprocessCache cache(5, 1024 * kMiB, 3, 384 * kMiB);
  const MediaCacheStats s = cache.stats();
  EXPECT_EQ(s.workers, 3u);
  EXPECT_EQ(s.cache_capacity_bytes, 5u);
  EXPECT_EQ(s.live_capacity_bytes, 1024 * kMiB);
  EXPECT_EQ(cache.gate().capacity(), 2u);
}

TEST(MediaPreprocessCache, SingleFlightThenHit) {
  MediaPreprocessCache cache(kMiB, 16 * kMiB, 2, kMiB);
  Latch latch;
  std::atomic<int> runs{0};
  const PreparationControl control;
  // The closed latch keeps this flight open until the second request arrives, so that one must
  // join and its own function never runs.
  const PendingMedia first = cache.begin_prepare(key_of(1), control, blocking_fn(cache, latch, runs));
  const PendingMedia second = cache.begin_prepare(key_of(1), control, blocking_fn(cache, latch, runs));
  EXPECT_EQ(first.status, PendingMedia::kStarted);
  EXPECT_EQ(second.status, PendingMedia::kJoined);
  EXPECT_EQ(first.flight, second.flight);
  EXPECT_EQ(cache.stats().in_flight, 1u);

  // Each waiter gets its own statistics because the two waits run on different threads; stats_b is
  // read only after waiter.get().
  MediaWaitStatistics stats_a, stats_b;
  auto waiter = std::async(std::launch::async, [&] { return second.wait(control, stats_b); });
  latch.open();
  const PreparedMedia a = first.wait(control, stats_a);
  const PreparedMedia b = waiter.get();
  EXPECT_EQ(runs.load(), 1);
  // Equal pointers show that the waiters share one payload instead of holding copies.
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(stats_a.cache_misses, 1u);
  // 1,536 elements of two bytes make 3,072. The starter counts them as built, the joiner as
  // reused.
  EXPECT_EQ(stats_a.built_patch_bytes, 3072u);
  EXPECT_GE(stats_a.media_preprocess_work, 0.0);
  EXPECT_EQ(stats_b.singleflight_waits, 1u);
  EXPECT_EQ(stats_b.reused_patch_bytes, 3072u);

  // A later request for the key is a hit that shares the same payload.
  const PendingMedia third = cache.begin_prepare(key_of(1), control, blocking_fn(cache, latch, runs));
  // No idle wait comes before this request, so the result has to be retained before the waiters
  // see the flight done.
  EXPECT_EQ(third.status, PendingMedia::kHit);
  MediaWaitStatistics stats_c;
  EXPECT_EQ(third.wait(control, stats_c).payload, a.payload);
  EXPECT_EQ(stats_c.cache_hits, 1u);
  EXPECT_EQ(stats_c.reused_patch_bytes, 3072u);
  EXPECT_EQ(runs.load(), 1);

  const MediaCacheStats s = cache.stats();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.singleflight_waits, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_EQ(s.cached_entries, 1u);
  EXPECT_EQ(s.cached_bytes, 3072u);
  EXPECT_EQ(s.live_bytes, 3072u);
}

TEST(MediaPreprocessCache, ZeroCapacityPreparesAgain) {
  MediaPreprocessCache cache(0, 16 * kMiB, 1, kMiB);
  Latch latch;
  // Opened in advance, because this test needs finished runs and not overlapping ones.
  latch.open();
  std::atomic<int> runs{0};
  MediaWaitStatistics stats;
  for (int i = 0; i < 2; ++i) {
    const PendingMedia p = cache.begin_prepare(key_of(7), {}, blocking_fn(cache, latch, runs));
    EXPECT_EQ(p.status, PendingMedia::kStarted);
    p.wait({}, stats);
    // Without this pause the second request could join the flight that is just ending, and the
    // function would run once instead of twice.
    wait_until_idle(cache);
  }
  EXPECT_EQ(runs.load(), 2);
  // Each finished result is offered to the zero-capacity cache and refused, once per run.
  EXPECT_EQ(cache.stats().rejected, 2u);
  // Nothing is retained: once the worker has dropped its task (which holds
  // the flight) every payload has given its bytes back.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cache.stats().live_bytes != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cache.stats().live_bytes, 0u);
}

TEST(MediaPreprocessCache, CancelledWaiterLeavesOthersTheResult) {
  MediaPreprocessCache cache(kMiB, 16 * kMiB, 1, kMiB);
  Latch latch;
  std::atomic<int> runs{0};
  const PendingMedia first = cache.begin_prepare(key_of(2), {}, blocking_fn(cache, latch, runs));
  std::atomic<bool> cancel{false};
  PreparationControl cancellable;
  // Captures the flag by reference, so setting it from this thread reaches a wait that is already
  // under way.
  cancellable.is_cancelled = [&] { return cancel.load(); };
  const PendingMedia joined = cache.begin_prepare(key_of(2), cancellable, blocking_fn(cache, latch, runs));
  ASSERT_EQ(joined.status, PendingMedia::kJoined);
  MediaWaitStatistics stats;
  auto waiter = std::async(std::launch::async, [&] { return joined.wait(cancellable, stats); });
  // The latch is still closed, so cancellation is the only thing that can end this wait.
  cancel = true;
  try {
    waiter.get();
    FAIL() << "the cancelled waiter returned";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Cancelled);
    EXPECT_STREQ(e.what(), "inference request was cancelled during preparation");
  }
  // Opened only after the joined waiter has failed; the shared flight must survive that and still
  // deliver to the first caller.
  latch.open();
  MediaWaitStatistics first_stats;
  EXPECT_NE(first.wait({}, first_stats).payload, nullptr);
  EXPECT_EQ(runs.load(), 1);
}

TEST(MediaPreprocessCache, FailureReachesEveryWaiterAndIsNotRetained) {
  MediaPreprocessCache cache(kMiB, 16 * kMiB, 1, kMiB);
  Latch latch;
  std::atomic<int> runs{0};
  // The explicit return type is needed: the body only throws, so the deduced type would be void.
  auto failing = [&]() -> PreparedMedia {
    ++runs;
    latch.wait();
    throw std::invalid_argument("broken picture");
  };
  const PendingMedia a = cache.begin_prepare(key_of(3), {}, failing);
  const PendingMedia b = cache.begin_prepare(key_of(3), {}, failing);
  latch.open();
  MediaWaitStatistics stats;
  // One run fails once, but the stored exception has to come out of both waits with its message
  // intact.
  for (const PendingMedia* p : {&a, &b}) {
    try {
      p->wait({}, stats);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "broken picture");
    }
  }
  // A result without a payload fails as well.
  const PendingMedia empty = cache.begin_prepare(key_of(4), {}, [] { return PreparedMedia{}; });
  EXPECT_THROW(empty.wait({}, stats), std::logic_error);
  // The next request for the failed key starts a new preparation.
  wait_until_idle(cache);
  // The flight table must be empty first, or this request might join the old failed flight and
  // report kJoined.
  const PendingMedia again = cache.begin_prepare(key_of(3), {}, failing);
  EXPECT_EQ(again.status, PendingMedia::kStarted);
  EXPECT_THROW(again.wait({}, stats), std::invalid_argument);
  // One run served a and b, the other served `again`; the empty preparation does not touch this
  // counter.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(cache.stats().cached_entries, 0u);
  // The same statistics went through all four failed waits, and none of them counts as a miss.
  EXPECT_EQ(stats.cache_misses, 0u);
}

TEST(MediaPreprocessCache, SubmissionCheckedAgainstTheRequest) {
  // One worker and a queue of 64: one running task and 64 queued fill it.
  MediaPreprocessCache cache(kMiB, 16 * kMiB, 1, kMiB);
  Latch latch;
  std::atomic<int> runs{0};
  std::vector<PendingMedia> pending;
  // The 65 keys differ, so none joins another. The loop pauses after the first until the worker
  // has taken it; otherwise it would still occupy a queue slot and the last submission would find
  // the queue full.
  for (int i = 0; i < 65; ++i) {
    pending.push_back(
        cache.begin_prepare(key_of(static_cast<std::uint8_t>(i)), {}, blocking_fn(cache, latch, runs)));
    if (i == 0) {
      while (runs.load() == 0) std::this_thread::yield();  // the first task occupies the worker
    }
  }
  PreparationControl control;
  control.deadline = steady_now() + std::chrono::milliseconds(30);
  try {
    // Key 200 is not in flight, so it needs a queue slot of its own. The closed latch frees none,
    // and the submission waits until its deadline.
    cache.begin_prepare(key_of(200), control, blocking_fn(cache, latch, runs));
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Expired);
  }
  EXPECT_EQ(cache.stats().in_flight, 65u);  // the failed flight is gone
  PreparationControl cancelled;
  cancelled.is_cancelled = [] { return true; };
  // Key 1 is still in flight and could be joined without a slot, yet a cancelled request is
  // refused all the same.
  EXPECT_THROW(cache.begin_prepare(key_of(1), cancelled, blocking_fn(cache, latch, runs)), RequestError);
  latch.open();
  MediaWaitStatistics stats;
  // The single worker now drains the queue. Every handle here started its own flight, so each wait
  // adds one miss to the shared statistics.
  for (const PendingMedia& p : pending) p.wait({}, stats);
  EXPECT_EQ(stats.cache_misses, 65u);
}

TEST(MediaPreparationGate, SlotsAndDeadline) {
  auto gate = std::make_shared<MediaPreparationGate>(1);
  {
    MediaPreparationLease held = gate->acquire({});
    EXPECT_EQ(gate->in_use(), 1u);
    PreparationControl control;
    control.deadline = steady_now() + std::chrono::milliseconds(30);
    try {
      // The only slot is taken by `held`, so this call can end only through its deadline, and it
      // must not take a slot.
      gate->acquire(control);
      FAIL();
    } catch (const RequestError& e) {
      EXPECT_EQ(e.kind(), RequestErrorKind::Expired);
    }
    // With no deadline, this acquire stays blocked until the lease below is replaced.
    auto later = std::async(std::launch::async, [&] { return gate->acquire({}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = MediaPreparationLease();  // releases the slot to the waiter
    MediaPreparationLease next = later.get();
    // The slot changed hands, so the count is still one; `held` is now an empty lease and gives
    // nothing back when it is destroyed.
    EXPECT_EQ(gate->in_use(), 1u);
  }
  EXPECT_EQ(gate->in_use(), 0u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
