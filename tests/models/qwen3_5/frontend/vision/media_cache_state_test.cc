/*
 * Covers the bookkeeping under the media cache: keys, least-recently-used retention and the byte
 * account charged by payload allocations. A payload charges two bytes per element and returns them
 * when its last owner lets go, so the tests read account->used() to see who still holds memory.
 * Calls to retain and touch run with state.mutex held by the test. An allocation that does not fit
 * first evicts retained entries, then waits for bytes until its deadline.
 */
#include "models/qwen3_5/frontend/media_cache_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media_test_keys.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using media_test::kMiB;

using media_test::key_of;

// A prepared item whose payload is charged to the state's account.
PreparedMedia media_of(MediaCacheState& state, std::uint64_t bytes) {
  PreparedMedia m;
  // Elements are 16 bits wide, so `bytes` should be even: 10 bytes become 5 elements and charge
  // exactly 10.
  m.payload = allocate_payload(state, bytes / 2, PreparationControl{});
  return m;
}

TEST(MediaCacheKey, EqualityAndHash) {
  EXPECT_EQ(key_of(3), key_of(3));
  EXPECT_NE(key_of(3, 1), key_of(3, 2));  // the same bytes as image and video
  const MediaCacheKeyHash hash;
  EXPECT_NE(hash(key_of(3, 1)), hash(key_of(3, 2)));
  // The digest mix, computed by hand for one byte followed by zeros.
  MediaCacheKey k;
  // The kind keeps its default, and the expected value has no term for it, so only the digest
  // bytes may shape this hash.
  k.digest[0] = 1;
  std::uint64_t h = 0;
  // Each step mixes the running value into the next one, which makes the result depend on byte
  // order; the unsigned arithmetic wraps at 64 bits.
  for (const std::uint8_t b : k.digest) h ^= b + (h >> 2) + (h << 6) + 0x9E3779B9u;
  EXPECT_EQ(hash(k), static_cast<std::size_t>(h));
}

TEST(MediaCacheState, RetainIsLeastRecentlyUsed) {
  MediaCacheState state(10, 1 * kMiB);
  // The payloads are built under this lock too; they total a few bytes against a 1 MiB live limit,
  // so none has to wait for room.
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(state.retain(key_of(1), media_of(state, 4), 4));  // A
  EXPECT_TRUE(state.retain(key_of(2), media_of(state, 4), 4));  // B
  state.touch(state.entries.at(key_of(1)));                     // a hit on A
  // 8 resident bytes plus 4 exceed 10, so the back of the list goes. The touch moved A ahead of B,
  // which makes B the victim and leaves 4 + 4 = 8.
  EXPECT_TRUE(state.retain(key_of(3), media_of(state, 4), 4));  // needs one eviction
  EXPECT_EQ(state.evictions, 1u);
  EXPECT_TRUE(state.entries.contains(key_of(1)));
  EXPECT_FALSE(state.entries.contains(key_of(2)));
  EXPECT_EQ(state.resident_bytes, 8u);
  EXPECT_EQ(state.lru.front(), key_of(3));
  // Evicted payloads gave their bytes back; the retained ones still hold them.
  EXPECT_EQ(state.account->used(), 8u);

  // An item exactly as large as the capacity evicts everything else.
  EXPECT_TRUE(state.retain(key_of(4), media_of(state, 10), 10));
  // Room for 10 bytes needs both 4-byte entries gone, which takes the eviction count from 1 to 3.
  EXPECT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.resident_bytes, 10u);
  EXPECT_EQ(state.evictions, 3u);
  // Larger than the capacity: rejected, nothing evicted.
  EXPECT_FALSE(state.retain(key_of(5), media_of(state, 12), 12));
  EXPECT_EQ(state.rejected, 1u);
  EXPECT_EQ(state.entries.size(), 1u);
  // The refused payload belonged to a temporary, so its 12 bytes are already back and only the
  // retained 10 remain.
  EXPECT_EQ(state.account->used(), 10u);
}

TEST(MediaCacheState, ZeroCapacityRetainsNothing) {
  MediaCacheState state(0, kMiB);
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.retain(key_of(1), media_of(state, 2), 2));
  EXPECT_FALSE(state.retain(key_of(2), media_of(state, 2), 2));
  EXPECT_EQ(state.rejected, 2u);
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ(state.account->used(), 0u);
}

TEST(MediaPayload, AllocationChecks) {
  MediaCacheState state(0, 10 * kMiB);
  EXPECT_THROW(allocate_payload(state, 0, {}), std::invalid_argument);
  // 2^63 elements of two bytes would be 2^64 bytes, which wraps to 0 in 64 bits; the size must be
  // checked before it is charged.
  EXPECT_THROW(allocate_payload(state, 1ull << 63, {}), std::overflow_error);
  try {
    // This asks for 10 MiB + 2 bytes, more than the whole account. No release could make it fit,
    // so it fails at once instead of waiting.
    allocate_payload(state, 5 * kMiB + 1, {});
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::MediaBudget);
    EXPECT_STREQ(e.what(), "one prepared media payload exceeds the configured live-byte capacity");
  }
  auto p = allocate_payload(state, 1000, {});
  EXPECT_EQ(p->element_count, 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(p->data[i], 0);
  EXPECT_EQ(state.account->used(), 2000u);
  PreparedMedia m{{}, p};
  EXPECT_EQ(m.patch_bytes(), 2000u);
  // Both p and m.payload own the payload; the 2,000 bytes return only after the second reset.
  p.reset();
  m.payload.reset();
  EXPECT_EQ(state.account->used(), 0u);
  EXPECT_THROW(m.patch_bytes(), std::logic_error);
}

TEST(MediaPayload, WaitsForLiveBytes) {
  MediaCacheState state(0, 10 * kMiB);
  auto held = allocate_payload(state, 3 * kMiB, {});   // 6 MiB
  auto small = allocate_payload(state, 1 * kMiB, {});  // 2 MiB: 8 MiB in use
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // 8 + 4 = 12 MiB is over the limit of 10. After the 2 MiB release, 6 + 4 = 10 fits exactly.
    auto p = allocate_payload(state, 2 * kMiB, {});  // 4 MiB must wait
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  small.reset();  // 2 MiB back: the waiter fits
  waiter.join();
  EXPECT_TRUE(done.load());
  // The waiter's payload was local to its lambda and is gone after the join, which leaves the 6
  // MiB of `held`.
  EXPECT_EQ(state.account->used(), 6 * kMiB);
}

TEST(MediaPayload, WaitingEvictsRetainedEntriesFirst) {
  MediaCacheState state(8 * kMiB, 10 * kMiB);
  {
    // The inner scope drops the mutex before the allocation below, which has to evict from this
    // same state.
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.retain(key_of(1), media_of(state, 8 * kMiB), 8 * kMiB));
  }
  // 8 retained + 4 requested = 12 MiB against a limit of 10; evicting the one entry leaves just
  // the new 4 MiB.
  auto p = allocate_payload(state, 2 * kMiB, {});  // only fits after the eviction
  EXPECT_EQ(state.evictions, 1u);
  EXPECT_EQ(state.account->used(), 4 * kMiB);
}

TEST(MediaPayload, DeadlineEndsTheWait) {
  MediaCacheState state(0, 10 * kMiB);
  auto held = allocate_payload(state, 4 * kMiB, {});
  PreparationControl control;
  control.deadline = steady_now() + std::chrono::milliseconds(30);
  try {
    // 8 + 4 MiB is too much, and a zero-capacity cache has nothing to evict, so only the deadline
    // can end this wait.
    allocate_payload(state, 2 * kMiB, control);
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Expired);
    EXPECT_STREQ(e.what(), "inference request expired during preparation");
  }
  // The expired request must leave no charge behind: the account still shows the 8 MiB of `held`.
  EXPECT_EQ(state.account->used(), 8 * kMiB);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
