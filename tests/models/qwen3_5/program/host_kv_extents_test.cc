#include "models/qwen3_5/program/host_kv_extents.h"

#include <gtest/gtest.h>

#include <random>

#include "core/host_kv_layout.h"
#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {

class HostKvExtentStoreTestAccess {
 public:
  static void set_visit_mark(HostKvExtentStore& store, std::uint32_t mark) { store.visit_mark_ = mark; }
  static std::uint32_t visit_mark(const HostKvExtentStore& store) { return store.visit_mark_; }
  static void set_generation(HostKvExtentStore& store, std::uint32_t index, std::uint32_t generation) {
    store.descriptors_[index].generation = generation;
  }
  static std::uint32_t membership_mark(const HostKvExtentStore& store, std::uint32_t m) {
    return store.membership_marks_[m];
  }
};

namespace {

using testing::expect_error;
using testing::KvFixture;

class HostKvExtentsTest : public drelix::testing_support::HostRuntimeTest {};

// A KV fixture, an arena of `host_pages` pages in the pool's layout, and one
// inactive space of `pages` committed pages.
struct ExtentFixture {
  explicit ExtentFixture(std::uint32_t pages = 3, std::uint32_t host_pages = 4)
      : layout(make_host_kv_page_layout(kv.pool.cache.geometry())),
        arena(host_pages * layout.page_stride, std::span(&layout, 1)),
        extents(arena, host_pages * layout.page_stride) {
    space = *activate_kv_address_space_unreserved(kv.table, 4, 0, nullptr);
    map_kv_coverage(kv.table, space, pages * 64, nullptr);
    kv.table.commit_frontier(space, pages * 64);
    kv.table.deactivate(space);
    for (std::uint32_t i = 0; i < pages; ++i) members.push_back(kv.table.page_at(space, i));
  }
  LogicalKvPageSlot& page(std::uint32_t i) { return kv.store.slot(members[i]); }

  KvFixture kv;
  HostKVPageLayout layout;
  HostKVArena arena;
  HostKvExtentStore extents;
  KvAddressSpaceHandle space;
  std::vector<LogicalKvPageHandle> members;
};

TEST_F(HostKvExtentsTest, CapacityFromTheSmallestStride) {
  ExtentFixture f;
  EXPECT_EQ(f.extents.capacity(), 4u);
  expect_error<std::invalid_argument>([&] { HostKvExtentStore(f.arena, f.layout.page_stride - 1); },
                                      "Host KV extent descriptor capacity is zero");
}

TEST_F(HostKvExtentsTest, ReservePublishAndRelease) {
  ExtentFixture f;
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  ASSERT_TRUE(reservation);
  EXPECT_TRUE(f.extents.is_reservation_live(*reservation));
  EXPECT_EQ(reservation->extent.slot, 0u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.page(i).pin_count, 1u);
  const HostKvExtentDescriptor& d = f.extents.descriptor(0);
  EXPECT_EQ(d.state, 1);
  EXPECT_EQ(d.page_count, 3u);
  EXPECT_EQ(f.extents.free_membership_count(), 1u);
  // A writer or a page with a Host replica cannot join an extent.
  f.page(0).writer = true;
  EXPECT_FALSE(f.extents.reserve(f.kv.store, std::span(f.members).first(1)));
  f.page(0).writer = false;

  HostKvExtentReservation copy = *reservation;
  f.extents.release_reservation(*reservation);
  EXPECT_FALSE(f.extents.is_reservation_live(copy));
  EXPECT_EQ(reservation->page_store, nullptr);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.page(i).pin_count, 0u);
  EXPECT_EQ(f.extents.free_membership_count(), 4u);
  EXPECT_EQ(f.extents.free_descriptor_count(), 4u);
  EXPECT_EQ(f.extents.descriptor(0).generation, 2u);
  EXPECT_EQ(f.arena.used_bytes(), 0u);
  expect_error<std::invalid_argument>([&] { f.extents.publish(copy); }, "Host KV extent is stale");

  // The slot comes back first; a page whose coverage grew after it joined
  // gets no Host replica.
  auto again = f.extents.reserve(f.kv.store, f.members);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->extent.slot, 0u);
  EXPECT_EQ(again->extent.generation, 2u);
  f.page(2).committed_coverage = 64;  // it was already 64: unchanged
  f.page(1).content_version += 1;     // rewritten meanwhile
  const HostKvExtentHandle published = f.extents.publish(*again);
  EXPECT_TRUE(f.page(0).host_present);
  EXPECT_FALSE(f.page(1).host_present);
  EXPECT_TRUE(f.page(2).host_present);
  EXPECT_EQ(f.page(2).host_replica.extent, published);
  EXPECT_EQ(f.page(2).host_replica.page_ordinal, 2u);
  EXPECT_EQ(f.extents.descriptor(0).state, 2);
  EXPECT_FALSE(f.extents.reserve(f.kv.store, std::span(f.members).first(1)));  // has a Host replica
  EXPECT_TRUE(f.extents.reserve(f.kv.store, std::span(f.members).subspan(1, 1)));
}

TEST_F(HostKvExtentsTest, PinOverflowUndoesTheHalfBuiltReservation) {
  ExtentFixture f;
  // A page listed twice reaches the pin limit on its second membership.
  f.page(0).pin_count = 0xFFFFFFFEu;
  const LogicalKvPageHandle twice[] = {f.members[0], f.members[0]};
  expect_error<std::overflow_error>([&] { f.extents.reserve(f.kv.store, twice); },
                                    "logical KV source pin count overflow");
  EXPECT_EQ(f.page(0).pin_count, 0xFFFFFFFEu);
  EXPECT_EQ(f.extents.free_descriptor_count(), 4u);
  EXPECT_EQ(f.extents.free_membership_count(), 4u);
  EXPECT_EQ(f.arena.used_bytes(), 0u);
  EXPECT_EQ(f.extents.descriptor(0).state, 0);
}

TEST_F(HostKvExtentsTest, GenerationWrapsToOne) {
  ExtentFixture f;
  HostKvExtentStoreTestAccess::set_generation(f.extents, 0, 0xFFFFFFFFu);
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  EXPECT_EQ(reservation->extent.generation, 0xFFFFFFFFu);
  f.extents.release_reservation(*reservation);
  EXPECT_EQ(f.extents.reserve(f.kv.store, f.members)->extent.generation, 1u);
}

TEST_F(HostKvExtentsTest, ReleasabilityOfHostReplicas) {
  ExtentFixture f;
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  f.extents.publish(*reservation);
  EXPECT_FALSE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));  // still pinned
  for (std::uint32_t i = 0; i < 3; ++i) f.kv.store.unpin(f.members[i]);
  EXPECT_TRUE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  EXPECT_TRUE(f.kv.store.can_drop_device_replica(f.members[0]));

  // Host only and still referenced: the Host copy is the only one.
  f.page(0).device_page.release();
  f.page(0).device_present = false;
  EXPECT_FALSE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  f.page(0).reference_count = 0;
  EXPECT_TRUE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  EXPECT_FALSE(f.extents.is_host_replica_releasable(f.kv.store, LogicalKvPageHandle{}));
}

TEST_F(HostKvExtentsTest, MarksAndVisits) {
  ExtentFixture f;
  auto first = f.extents.reserve(f.kv.store, std::span(f.members).first(2));
  auto second = f.extents.reserve(f.kv.store, std::span(f.members).subspan(2));
  f.extents.publish(*first);
  f.extents.publish(*second);
  for (std::uint32_t i = 0; i < 3; ++i) f.kv.store.unpin(f.members[i]);

  const std::vector<LogicalKvPageHandle> list = {f.members[2], f.members[0], f.members[1]};
  EXPECT_TRUE(f.extents.mark_releasable_pages(f.kv.store, list));
  EXPECT_EQ(f.extents.touched_extents(), (std::vector<std::uint32_t>{1, 0}));
  const std::vector<LogicalKvPageHandle> twice = {f.members[0], f.members[0]};
  EXPECT_FALSE(f.extents.mark_releasable_pages(f.kv.store, twice));
  EXPECT_EQ(f.extents.touched_extents(), (std::vector<std::uint32_t>{0}));

  // Sole-reference mode wants exactly one reference.
  f.extents.begin_visit();
  f.page(1).reference_count = 2;
  EXPECT_FALSE(f.extents.mark_page(f.kv.store, f.members[1], true));
  EXPECT_TRUE(f.extents.mark_page(f.kv.store, f.members[1], false));

  HostKvExtentStoreTestAccess::set_visit_mark(f.extents, 0xFFFFFFFFu);
  f.extents.begin_visit();
  EXPECT_EQ(HostKvExtentStoreTestAccess::visit_mark(f.extents), 1u);
  for (std::uint32_t m = 0; m < f.extents.capacity(); ++m) {
    EXPECT_EQ(HostKvExtentStoreTestAccess::membership_mark(f.extents, m), 0u);
  }
  EXPECT_TRUE(f.extents.touched_extents().empty());
}

TEST_F(HostKvExtentsTest, FitAfterRelease) {
  ExtentFixture f(3, 3);
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  f.extents.publish(*reservation);
  for (std::uint32_t i = 0; i < 3; ++i) f.kv.store.unpin(f.members[i]);
  const HostKVRequest two{&f.arena.layouts()[0], 2};
  EXPECT_FALSE(f.extents.fits_after_page_release({}, {}, two));
  const std::vector<HostKvPageRef> one = {{&f.kv.store, f.members[2]}};
  const std::vector<HostKvPageRef> other = {{&f.kv.store, f.members[1]}};
  EXPECT_FALSE(f.extents.fits_after_page_release(one, {}, two));
  EXPECT_TRUE(f.extents.fits_after_page_release(one, other, two));
  // The same page in both lists is marked once only.
  EXPECT_FALSE(f.extents.fits_after_page_release(one, one, two));
  const std::vector<HostKvPageRef> no_store = {{nullptr, f.members[0]}};
  EXPECT_FALSE(f.extents.fits_after_page_release(no_store, {}, two));
  EXPECT_EQ(f.arena.used_bytes(), 3 * f.layout.page_stride);  // planning changed nothing
}

// Random reservations, publications and releases: every pin is held by one
// reserved membership and no page holds two Host replicas.
TEST_F(HostKvExtentsTest, RandomOperationsKeepTheInvariants) {
  ExtentFixture f(4, 6);
  std::mt19937 rng(7);
  std::vector<HostKvExtentReservation> reserved;
  for (int step = 0; step < 1000; ++step) {
    const std::uint32_t op = rng() % 3;
    if (op == 0) {
      const std::uint32_t first = rng() % 4;
      const std::uint32_t count = 1 + rng() % (4 - first);
      const std::uint32_t free_before = f.extents.free_descriptor_count();
      auto r = f.extents.reserve(f.kv.store, std::span(f.members).subspan(first, count));
      if (r) {
        reserved.push_back(*r);
      } else {
        EXPECT_EQ(f.extents.free_descriptor_count(), free_before);
      }
    } else if (!reserved.empty()) {
      const std::size_t i = rng() % reserved.size();
      if (op == 1) {
        f.extents.release_reservation(reserved[i]);
      } else {
        const HostKvExtentHandle h = f.extents.publish(reserved[i]);
        // The transaction unpins after the copy; drop the Host replicas at once
        // to keep pages reusable.
        for (std::uint32_t p = 0; p < 4; ++p) {
          if (f.page(p).host_present && f.page(p).host_replica.extent == h) {
            f.page(p).host_present = false;
            f.kv.store.unpin(f.members[p]);
          }
        }
        // Pages that were not replicated stay pinned by the published extent.
        for (std::uint32_t m = 0; m < f.extents.capacity(); ++m) {
          const HostKvMembership& member = f.extents.membership(m);
          if (member.descriptor == h.slot && f.kv.store.is_live(member.page) &&
              f.kv.store.pin_count(member.page) > 0) {
            f.kv.store.unpin(member.page);
          }
        }
      }
      reserved.erase(reserved.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::vector<std::uint32_t> pins(4, 0);
    for (const HostKvExtentReservation& r : reserved) {
      ASSERT_TRUE(f.extents.is_reservation_live(r));
      const HostKvExtentDescriptor& d = f.extents.descriptor(r.extent.slot);
      for (std::uint32_t m = d.first_membership, k = 0; k < d.page_count;
           m = f.extents.membership(m).next, ++k) {
        for (std::uint32_t p = 0; p < 4; ++p) pins[p] += f.extents.membership(m).page == f.members[p];
      }
    }
    for (std::uint32_t p = 0; p < 4; ++p) ASSERT_EQ(f.page(p).pin_count, pins[p]) << "step " << step;
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
