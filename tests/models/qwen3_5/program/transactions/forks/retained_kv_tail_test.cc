/*
 * Tests how the source's partial tail page moves to Host so that a staged fork can reuse its
 * Device page. Staging pins the page and reserves Host room, the copy fills that room, and release
 * publishes the Host copy, drops the Device copy, settles the tail and finishes the fork. The
 * retained record carries the page and its optional Host reservation between these calls, so they
 * must run in this order with the same fork and store. If the move is given up, aborting the
 * record returns its pin and Host room.
 */
#include "models/qwen3_5/program/transactions/forks/retained_kv_tail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "device/runtime.h"
#include "host_kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace retained_kv_tail_test {

using testing::expect_error;
using testing::ExtentFixture;

class RetainedKvTailTest : public drelix::testing_support::HostRuntimeTest {};

// Fills every token row of physical page `page` in every plane with `byte`.
void fill_page(const PagedKVCache& cache, std::int32_t page, unsigned char byte) {
  for (const Tensor& plane : cache.planes()) {
    // Planes differ in which axis counts the physical pages. It is found by comparing axis 3 with
    // the cache's page count, and the head axis is the other of the two.
    const int page_dim = plane.ne[3] == static_cast<std::int32_t>(cache.physical_pages()) ? 3 : 2;
    const int head_dim = page_dim == 3 ? 2 : 3;
    auto* base = reinterpret_cast<unsigned char*>(plane.data);
    for (std::int32_t h = 0; h < plane.ne[head_dim]; ++h) {
      for (std::int32_t t = 0; t < plane.ne[1]; ++t) {
        std::memset(base + page * plane.nb[page_dim] + h * plane.nb[head_dim] + t * plane.nb[1], byte,
                    static_cast<std::size_t>(plane.nb[1]));
      }
    }
  }
}

// An ExtentFixture with a cached 130-token source, an empty destination and
// a staged fork of the whole prefix.
struct TailFixture : ExtentFixture {
  TailFixture() : ExtentFixture(1, 4) {
    source = testing::inactive_space(kv, 130);
    // 130 tokens put 2 on page 2, the tail. Preparing the fork pins that page, so a test starts
    // with one pin on it before any staging.
    fork = prepare_prefix_fork(kv.table, source, *kv.table.take_free_slot(), 130, 4, 1, true);
  }
  LogicalKvPageHandle tail_page() { return kv.table.page_at(source, 2); }
  LogicalKvPageSlot& tail() { return kv.store.slot(tail_page()); }

  KvAddressSpaceHandle source;
  KvPrefixForkReservation fork;
  RetainedKvTail retained;
};

TEST_F(RetainedKvTailTest, TailMovesToHostAndTheForkGrows) {
  TailFixture f;
  // Fills the whole page, beyond its 2 committed tokens, because the check below compares the full
  // payload of the Host copy.
  fill_page(f.kv.pool.cache, f.tail().device_page.index(), 0x5A);
  stage_retained_tail(f.kv.table, &f.extents, f.fork, f.retained);
  EXPECT_EQ(f.retained.page, f.tail_page());
  ASSERT_TRUE(f.retained.reservation);
  EXPECT_EQ(f.tail().pin_count, 2u);  // the fork's and the copy's
  EXPECT_EQ(f.fork.reservation.pages(), 0u);

  ASSERT_TRUE(copy_retained_tail_to_host(&f.extents, f.kv.pool.cache, f.retained, nullptr));
  // The copy may still be running on the Device when the call returns, so the Host bytes must not
  // be read before this.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const HostKVView view = f.extents.reservation_view(*f.retained.reservation);
  for (const HostKVPagePlane& plane : view.layout().planes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(view.data() + plane.offset);
    for (std::uint64_t i = 0; i < plane.page_payload_bytes; ++i) ASSERT_EQ(bytes[i], 0x5A) << i;
  }

  const std::uint32_t live = f.kv.pool.cache.live_pages();
  release_retained_tail(f.kv.table, &f.extents, f.fork, f.retained);
  EXPECT_TRUE(f.retained.empty());
  // The source still maps its tail, now Host-only and unpinned; the fork
  // took the freed Device page into its reservation.
  EXPECT_EQ(f.kv.table.page_at(f.source, 2), f.tail_page());
  EXPECT_FALSE(f.tail().device_present);
  EXPECT_TRUE(f.tail().host_present);
  EXPECT_EQ(f.tail().pin_count, 0u);
  EXPECT_TRUE(f.fork.tail_settled);
  // The tail's Device page is no longer live, and the page the fork has reserved does not count as
  // live.
  EXPECT_EQ(f.kv.pool.cache.live_pages(), live - 1);
  EXPECT_EQ(f.fork.reservation.pages(), 1u);
}

TEST_F(RetainedKvTailTest, ATailAlreadyOnHostNeedsNoCopy) {
  TailFixture f;
  const LogicalKvPageHandle page = f.tail_page();
  auto reservation = f.extents.reserve(f.kv.store, std::span(&page, 1));
  f.extents.publish_extent(*reservation);
  // Measured once the tail's own extent exists, so an equal value at the end shows that staging
  // took no second one.
  const std::uint64_t used = f.arena.used_bytes();
  stage_retained_tail(f.kv.table, &f.extents, f.fork, f.retained);
  EXPECT_FALSE(f.retained.reservation);
  EXPECT_FALSE(copy_retained_tail_to_host(&f.extents, f.kv.pool.cache, f.retained, nullptr));
  // With nothing to publish, release still drops the Device copy and lets the fork grow.
  release_retained_tail(f.kv.table, &f.extents, f.fork, f.retained);
  EXPECT_TRUE(f.tail().host_present);
  EXPECT_FALSE(f.tail().device_present);
  EXPECT_EQ(f.fork.reservation.pages(), 1u);
  EXPECT_EQ(f.arena.used_bytes(), used);
}

TEST_F(RetainedKvTailTest, StagingRefusalsChangeNothing) {
  {
    TailFixture f;
    // The Device copy of a page that another space maps cannot be given up for this fork.
    ++f.tail().reference_count;  // a second space maps it
    const auto before = testing::snapshot(f.kv);
    expect_error<std::logic_error>([&] { stage_retained_tail(f.kv.table, &f.extents, f.fork, f.retained); },
                                   "retained KV tail changed before staged release");
    EXPECT_EQ(testing::snapshot(f.kv), before);
    EXPECT_TRUE(f.retained.empty());
    --f.tail().reference_count;
    expect_error<std::logic_error>([&] { stage_retained_tail(f.kv.table, nullptr, f.fork, f.retained); },
                                   "retained KV tail has no Host extent store");
  }
  {
    // No Host room for the tail.
    TailFixture f;
    ASSERT_TRUE(f.extents.reserve(f.kv.store, f.members));  // takes the room
    HostKvExtentStoreTestAccess::leave_free_descriptors(f.extents, 0);
    EXPECT_THROW(stage_retained_tail(f.kv.table, &f.extents, f.fork, f.retained), std::bad_alloc);
    EXPECT_TRUE(f.retained.empty());
    // The failed staging left no pin of its own; the remaining one is the fork's.
    EXPECT_EQ(f.tail().pin_count, 1u);
  }
}

TEST_F(RetainedKvTailTest, ReleaseRefusalsAndAbort) {
  TailFixture f;
  // An unstaged fork holds no tail; a stray one is refused.
  {
    testing::KvFixture g;
    const KvAddressSpaceHandle source = testing::inactive_space(g, 130);
    KvPrefixForkReservation unstaged =
        prepare_prefix_fork(g.table, source, *g.table.take_free_slot(), 130, 4, 1, false);
    RetainedKvTail none;
    // Both calls accept a null store here, because an unstaged fork has no tail to move and the
    // record stays empty.
    stage_retained_tail(g.table, nullptr, unstaged, none);
    EXPECT_TRUE(none.empty());
    release_retained_tail(g.table, nullptr, unstaged, none);
    none.page = g.table.page_at(source, 2);
    expect_error<std::logic_error>([&] { release_retained_tail(g.table, nullptr, unstaged, none); },
                                   "unstaged KV prefix fork owns a retained tail release");
  }
  stage_retained_tail(f.kv.table, &f.extents, f.fork, f.retained);
  // Names page 1 where the fork's tail is page 2, so release must notice that the record does not
  // belong to this fork.
  RetainedKvTail wrong{f.kv.table.page_at(f.source, 1), std::nullopt};
  expect_error<std::logic_error>([&] { release_retained_tail(f.kv.table, &f.extents, f.fork, wrong); },
                                 "staged KV prefix-fork tail identity changed");
  // The record holds a Host reservation, which cannot be published without the store it came from.
  expect_error<std::logic_error>([&] { release_retained_tail(f.kv.table, nullptr, f.fork, f.retained); },
                                 "retained KV tail Host store disappeared");
  // A tail rewritten before its copy was published is refused with the
  // store unchanged.
  ++f.tail().content_version;
  expect_error<std::logic_error>([&] { release_retained_tail(f.kv.table, &f.extents, f.fork, f.retained); },
                                 "logical KV Host replica is not publishable");
  --f.tail().content_version;
  // Aborting returns the Host room and the copy's pin but leaves the fork alone, so the fork needs
  // its own abort below.
  abort_retained_tail(&f.extents, f.retained);
  EXPECT_TRUE(f.retained.empty());
  EXPECT_EQ(f.tail().pin_count, 1u);  // only the fork's pin is left
  EXPECT_EQ(f.arena.used_bytes(), 0u);
  f.fork.abort();
  EXPECT_EQ(f.tail().pin_count, 0u);
  // The abandoned move leaves the source tail on the Device and unpinned, as it was before the
  // fork.
  EXPECT_TRUE(f.tail().device_present);
}

}  // namespace retained_kv_tail_test
}  // namespace
}  // namespace drelix::models::qwen3_5
