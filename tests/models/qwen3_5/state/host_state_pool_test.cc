/*
 * Checks a fixed-size pool of host state images by the handles it gives out and by the
 * cudaMallocHost calls in the runtime's call log. A handle pairs a slot index with a generation,
 * and the tests follow it through acquire, resolve and release until it goes stale. Each test
 * clears the log before it builds a pool, so the calls it then counts are that pool's own.
 */
#include "models/qwen3_5/state/host_state_pool.h"

#include <gtest/gtest.h>

#include "core/kv_cache/kv_test_support.h"
#include "models/qwen3_5/state/state_test_support.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace host_state_pool_test {

using testing::small_geometry;
using testing_support::calls_of;
using test_errors::expect_error;

class HostStatePoolTest : public testing_support::HostRuntimeTest {};

TEST_F(HostStatePoolTest, HandsOutSlotsInOrderAndReusesTheLastReleasedFirst) {
  const StateImageHostLayout layout = make_state_image_host_layout(small_geometry());
  host::clear_call_log();
  HostStatePool pool(layout, 3);
  // The backing is one allocation made by the constructor: three images of 768 bytes, 2304 in all.
  // Acquiring later only hands out parts of it.
  const auto allocations = calls_of("cudaMallocHost");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args[1], 3 * layout.image_bytes);
  EXPECT_EQ(pool.slot_count(), 3u);

  const HostStateHandle first = *pool.acquire();
  const HostStateHandle second = *pool.acquire();
  EXPECT_EQ(first, (HostStateHandle{0, 1}));
  EXPECT_EQ(second, (HostStateHandle{1, 1}));
  const HostStateImage a = pool.resolve(first);
  const HostStateImage b = pool.resolve(second);
  // Neighbouring slots lie exactly one image apart, and each resolved image points at the pool's
  // layout instead of carrying its own.
  EXPECT_EQ(b.data - a.data, static_cast<std::ptrdiff_t>(layout.image_bytes));
  EXPECT_EQ(a.layout, &pool.layout());
  EXPECT_EQ(*a.layout, layout);
  EXPECT_EQ(pool.live_count(), 2u);

  EXPECT_TRUE(pool.release(first));
  EXPECT_EQ(pool.live_count(), 1u);
  EXPECT_EQ(pool.free_count(), 2u);
  const HostStateHandle again = *pool.acquire();
  // Slot 0 returns ahead of the unused slot 2, at the same address but with generation 2. That is
  // what lets the pool tell `first` from the new owner's handle.
  EXPECT_EQ(again, (HostStateHandle{0, 2}));
  EXPECT_EQ(pool.resolve(again).data, a.data);

  EXPECT_FALSE(pool.release(first));  // old generation
  expect_error<std::invalid_argument>([&] { pool.resolve(first); }, "HostStatePool handle is stale");
  EXPECT_FALSE(pool.release(HostStateHandle{7, 1}));  // no such slot
  // Generation 1 is what a first acquire of slot 2 would give, yet the handle is refused while the
  // slot is not live.
  EXPECT_FALSE(pool.release(HostStateHandle{2, 1}));  // free slot
  expect_error<std::invalid_argument>([&] { pool.resolve(HostStateHandle{2, 1}); },
                                      "HostStatePool handle is stale");
  // The failed releases left both live slots alone.
  EXPECT_EQ(pool.live_count(), 2u);

  EXPECT_TRUE(pool.acquire().has_value());
  EXPECT_FALSE(pool.acquire().has_value());  // all three live
  EXPECT_EQ(pool.free_count(), 0u);
}

TEST_F(HostStatePoolTest, ZeroSlotsAllocateNothing) {
  host::clear_call_log();
  HostStatePool pool(make_state_image_host_layout(small_geometry()), 0);
  EXPECT_TRUE(calls_of("cudaMallocHost").empty());
  EXPECT_FALSE(pool.acquire().has_value());
  EXPECT_FALSE(pool.release(HostStateHandle{0, 1}));
}

TEST_F(HostStatePoolTest, RefusesAForeignLayoutAndAnOversizedBackingBeforeAllocating) {
  host::clear_call_log();
  StateImageHostLayout padded = make_state_image_host_layout(small_geometry());
  // The size is still a multiple of 256, but it no longer follows from the geometry.
  padded.image_bytes += 256;
  expect_error<std::invalid_argument>([&] { HostStatePool(padded, 2); }, "HostStatePool image layout is invalid");
  StateImageHostLayout broken = make_state_image_host_layout(small_geometry());
  broken.geometry.layers = 0;
  expect_error<std::invalid_argument>([&] { HostStatePool(broken, 2); }, "HostStatePool image layout is invalid");

  StateImageGeometry large = small_geometry();
  large.key_head_dim = 65536;
  large.value_head_dim = 65536;  // 16 GiB per layer
  const StateImageHostLayout layout = make_state_image_host_layout(large);
  // About 2^32 slots of at least 2^34 bytes need 2^66 bytes or more, which 64 bits cannot hold.
  expect_error<std::overflow_error>([&] { HostStatePool(layout, 0xFFFFFFFFu); },
                                    "HostStatePool backing size overflow");
  EXPECT_TRUE(calls_of("cudaMallocHost").empty());
}

}  // namespace host_state_pool_test
}  // namespace
}  // namespace drelix::models::qwen3_5
