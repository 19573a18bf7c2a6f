/*
 * Drives the Host KV extent store through its cycle: reserve a list of logical pages, then either
 * release the reservation or publish it as an extent whose pages gain Host replicas. Reserving
 * takes a descriptor, one linked membership per listed page and arena bytes, and it pins the pages
 * until release or publication. The tests change page slots directly through the fixture to
 * provoke refusals, then compare pins, free counts, generations and arena bytes to show that a
 * refused call left them as they were. Later tests cover marking pages for release, planning
 * whether a request would fit afterwards, and a seeded random mix of these operations.
 */
#include "models/qwen3_5/program/host_kv_extents.h"

#include <gtest/gtest.h>

#include <random>

#include "host_kv_test_fixture.h"

namespace drelix::models::qwen3_5 {

namespace {

using testing::expect_error;
using testing::ExtentFixture;

class HostKvExtentsTest : public drelix::testing_support::HostRuntimeTest {};

TEST_F(HostKvExtentsTest, CapacityFromTheSmallestStride) {
  ExtentFixture f;
  EXPECT_EQ(f.extents.capacity(), 4u);
  // One byte less than a single page stride yields no descriptor, and the constructor throws
  // instead of building an empty store.
  expect_error<std::invalid_argument>([&] { HostKvExtentStore(f.arena, f.layout.page_stride - 1); },
                                      "Host KV extent descriptor capacity is zero");
}

TEST_F(HostKvExtentsTest, ReservePublishAndRelease) {
  ExtentFixture f;
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  ASSERT_TRUE(reservation);
  EXPECT_TRUE(f.extents.is_reservation_live(*reservation));
  EXPECT_EQ(reservation->extent.slot, 0u);
  // The pin keeps a source page held while its contents are still to be copied; release or
  // publication takes it away again.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.page(i).pin_count, 1u);
  const HostKvExtentDescriptor& d = f.extents.descriptor(0);
  // Descriptor states run 0 for free, 1 for reserved and 2 for published.
  EXPECT_EQ(d.state, 1);
  EXPECT_EQ(d.page_count, 3u);
  // Three of the four memberships are in use. The single-page attempt below would still find a
  // free one, so its refusal comes from the writer flag and not from a membership shortage.
  EXPECT_EQ(f.extents.free_membership_count(), 1u);
  // A writer or a page with a Host replica cannot join an extent.
  f.page(0).writer = true;
  EXPECT_FALSE(f.extents.reserve(f.kv.store, std::span(f.members).first(1)));
  f.page(0).writer = false;

  // Releasing clears the caller's reservation, including its page_store, so a copy taken
  // beforehand is needed to show that old handles are detected.
  HostKvExtentReservation copy = *reservation;
  f.extents.release_reservation(*reservation);
  EXPECT_FALSE(f.extents.is_reservation_live(copy));
  EXPECT_EQ(reservation->page_store, nullptr);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.page(i).pin_count, 0u);
  EXPECT_EQ(f.extents.free_membership_count(), 4u);
  EXPECT_EQ(f.extents.free_descriptor_count(), 4u);
  // Release advances the generation from 1 to 2. The copy still carries 1, which is how it is
  // recognised as stale although slot 0 can be reused.
  EXPECT_EQ(f.extents.descriptor(0).generation, 2u);
  EXPECT_EQ(f.arena.used_bytes(), 0u);
  expect_error<std::logic_error>([&] { f.extents.publish_extent(copy); },
                                 "Host KV extent reservation is stale");

  // The slot comes back first. A member rewritten after it joined refuses
  // the whole publication, which changes nothing.
  auto again = f.extents.reserve(f.kv.store, f.members);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->extent.slot, 0u);
  EXPECT_EQ(again->extent.generation, 2u);
  f.page(1).content_version += 1;
  // The snapshot is taken after the version was changed, so the comparison covers what the failed
  // publication does and not the setup.
  const auto before = testing::snapshot(f.kv);
  expect_error<std::logic_error>([&] { f.extents.publish_extent(*again); },
                                 "logical KV Host replica is not publishable");
  EXPECT_EQ(testing::snapshot(f.kv), before);
  // A refused publication keeps the reservation alive. Once the version and the pin are put back,
  // the same reservation publishes successfully below.
  EXPECT_EQ(f.extents.descriptor(0).state, 1);
  f.page(1).content_version -= 1;
  f.page(2).pin_count = 0;
  expect_error<std::logic_error>([&] { f.extents.publish_extent(*again); },
                                 "logical KV source is not pinned");
  f.page(2).pin_count = 1;

  // Publication gives every member its Host replica and drops the pins.
  const HostKvExtentHandle published = f.extents.publish_extent(*again);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(f.page(i).host_present);
    EXPECT_EQ(f.page(i).pin_count, 0u);
    EXPECT_EQ(f.page(i).host_replica.extent, published);
    EXPECT_EQ(f.page(i).host_replica.page_ordinal, i);
  }
  EXPECT_EQ(f.extents.descriptor(0).state, 2);
  // Publishing consumes the reservation just as releasing does, so it cannot be used a second
  // time.
  EXPECT_EQ(again->page_store, nullptr);
  EXPECT_FALSE(f.extents.reserve(f.kv.store, std::span(f.members).first(1)));  // has a Host replica
}

TEST_F(HostKvExtentsTest, DeviceSourcesAndViewOfAReservation) {
  ExtentFixture f;
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  std::vector<PagedKVPageHandle> sources(3);
  // The output span must have exactly one entry per reserved page. The handles filled in are
  // borrowed: they name the same Device pages without owning them.
  f.extents.device_sources(*reservation, sources);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sources[i].borrowed());
    EXPECT_EQ(sources[i].index(), f.page(i).device_page.index());
  }
  std::vector<PagedKVPageHandle> short_list(2);
  expect_error<std::invalid_argument>([&] { f.extents.device_sources(*reservation, short_list); },
                                      "Host KV device-source output has the wrong size");
  EXPECT_EQ(f.extents.reservation_view(*reservation).pages(), 3u);
  HostKvExtentReservation stale = *reservation;
  f.extents.release_reservation(*reservation);
  expect_error<std::logic_error>([&] { f.extents.device_sources(stale, sources); },
                                 "Host KV extent reservation is stale");
  expect_error<std::logic_error>([&] { f.extents.reservation_view(stale); },
                                 "Host KV extent reservation is stale");
}

TEST_F(HostKvExtentsTest, PinOverflowUndoesTheHalfBuiltReservation) {
  ExtentFixture f;
  // A page listed twice reaches the pin limit on its second membership.
  f.page(0).pin_count = 0xFFFFFFFEu;
  const LogicalKvPageHandle twice[] = {f.members[0], f.members[0]};
  expect_error<std::overflow_error>([&] { f.extents.reserve(f.kv.store, twice); },
                                    "logical KV source pin count overflow");
  // The first membership raises the count to 0xFFFFFFFF and the second would overflow. The
  // rollback has to undo that first pin as well as return the descriptor, both memberships and the
  // arena bytes.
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
  // Advancing 0xFFFFFFFF would give 0; the store skips it and continues at 1.
  EXPECT_EQ(f.extents.reserve(f.kv.store, f.members)->extent.generation, 1u);
}

TEST_F(HostKvExtentsTest, ReleasabilityOfHostReplicas) {
  ExtentFixture f;
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  f.extents.publish_extent(*reservation);
  // The page still has its Device copy, so giving up the Host one loses no data.
  EXPECT_TRUE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  f.page(0).pin_count = 1;  // a copy reads it
  EXPECT_FALSE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  f.page(0).pin_count = 0;
  EXPECT_TRUE(f.kv.store.can_drop_device_replica(f.members[0]));

  // Host only and still referenced: the Host copy is the only one.
  f.page(0).device_page.release();
  f.page(0).device_present = false;
  EXPECT_FALSE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  // With no references left nobody needs the contents, so even the last copy may go.
  f.page(0).reference_count = 0;
  EXPECT_TRUE(f.extents.is_host_replica_releasable(f.kv.store, f.members[0]));
  EXPECT_FALSE(f.extents.is_host_replica_releasable(f.kv.store, LogicalKvPageHandle{}));
}

TEST_F(HostKvExtentsTest, MarksAndVisits) {
  ExtentFixture f;
  auto first = f.extents.reserve(f.kv.store, std::span(f.members).first(2));
  // Pages 0 and 1 form the extent in slot 0, and page 2 forms the one in slot 1.
  auto second = f.extents.reserve(f.kv.store, std::span(f.members).subspan(2));
  f.extents.publish_extent(*first);
  f.extents.publish_extent(*second);

  const std::vector<LogicalKvPageHandle> list = {f.members[2], f.members[0], f.members[1]};
  EXPECT_TRUE(f.extents.mark_releasable_pages(f.kv.store, list));
  // Extents are listed in the order they are first met: page 2 brings in slot 1, page 0 brings in
  // slot 0, and page 1 adds nothing because slot 0 is already listed.
  EXPECT_EQ(f.extents.touched_extents(), (std::vector<std::uint32_t>{1, 0}));
  const std::vector<LogicalKvPageHandle> twice = {f.members[0], f.members[0]};
  EXPECT_FALSE(f.extents.mark_releasable_pages(f.kv.store, twice));
  // The first entry was marked before the duplicate was refused, so the touched list is not empty
  // after a failure. The return value decides whether the marks may be used.
  EXPECT_EQ(f.extents.touched_extents(), (std::vector<std::uint32_t>{0}));

  // Sole-reference mode wants exactly one reference.
  f.extents.begin_visit();
  f.page(1).reference_count = 2;
  EXPECT_FALSE(f.extents.mark_page(f.kv.store, f.members[1], true));
  // The refused attempt above left the page unmarked; otherwise this call would fail as a
  // duplicate.
  EXPECT_TRUE(f.extents.mark_page(f.kv.store, f.members[1], false));

  // A membership counts as visited when its mark equals the current visit mark. When that mark
  // wraps to 1, the old membership marks must be cleared, or one left from an early visit would
  // look current.
  HostKvExtentStoreTestAccess::set_visit_mark(f.extents, 0xFFFFFFFFu);
  f.extents.begin_visit();
  EXPECT_EQ(HostKvExtentStoreTestAccess::visit_mark(f.extents), 1u);
  for (std::uint32_t m = 0; m < f.extents.capacity(); ++m) {
    EXPECT_EQ(HostKvExtentStoreTestAccess::membership_mark(f.extents, m), 0u);
  }
  EXPECT_TRUE(f.extents.touched_extents().empty());
}

TEST_F(HostKvExtentsTest, FitAfterRelease) {
  // Three pages fill an arena with room for three, so space for the request can come only from
  // released pages.
  ExtentFixture f(3, 3);
  auto reservation = f.extents.reserve(f.kv.store, f.members);
  f.extents.publish_extent(*reservation);
  const HostKVRequest two{&f.arena.layouts()[0], 2};
  EXPECT_FALSE(f.extents.fits_after_page_release({}, {}, two));
  const std::vector<HostKvPageRef> one = {{&f.kv.store, f.members[2]}};
  const std::vector<HostKvPageRef> other = {{&f.kv.store, f.members[1]}};
  // Releasing page 2 frees one stride while the request needs two; adding page 1 from the second
  // list makes it fit.
  EXPECT_FALSE(f.extents.fits_after_page_release(one, {}, two));
  EXPECT_TRUE(f.extents.fits_after_page_release(one, other, two));
  // The same page in both lists is marked once only.
  EXPECT_FALSE(f.extents.fits_after_page_release(one, one, two));
  // A page released with every reference to it: its entry names how many
  // go, and the page must hold exactly those.
  const std::vector<HostKvPageRef> both_owners = {{&f.kv.store, f.members[1], 2}};
  // The entry gives up two references but the page holds one, so the counts disagree. After the
  // count is raised to 2 it matches, and the plain entry, which stands for one reference, is the
  // one refused.
  EXPECT_FALSE(f.extents.fits_after_page_release(one, both_owners, two));
  f.page(1).reference_count = 2;
  EXPECT_TRUE(f.extents.fits_after_page_release(one, both_owners, two));
  EXPECT_FALSE(f.extents.fits_after_page_release(one, other, two));
  f.page(1).reference_count = 1;
  const std::vector<HostKvPageRef> no_store = {{nullptr, f.members[0]}};
  EXPECT_FALSE(f.extents.fits_after_page_release(no_store, {}, two));
  EXPECT_EQ(f.arena.used_bytes(), 3 * f.layout.page_stride);  // planning changed nothing
}

// Random reservations, publications and releases: every pin is held by one
// reserved membership and no page holds two Host replicas.
TEST_F(HostKvExtentsTest, RandomOperationsKeepTheInvariants) {
  // Four pages share six memberships. Reservations may overlap on a page, so the store can also
  // run out, which exercises the refusal branch.
  ExtentFixture f(4, 6);
  std::mt19937 rng(7);
  std::vector<HostKvExtentReservation> reserved;
  for (int step = 0; step < 1000; ++step) {
    const std::uint32_t op = rng() % 3;
    if (op == 0) {
      const std::uint32_t first = rng() % 4;
      // The range stays within the four members: with first = 1, count is 1 to 3.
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
        // Another reservation of a page may have published first.
        bool publishable = true;
        const HostKvExtentDescriptor& d = f.extents.descriptor(reserved[i].extent.slot);
        // Memberships form a linked list, and page_count ends the walk instead of a sentinel
        // index.
        for (std::uint32_t m = d.first_membership, k = 0; k < d.page_count;
             m = f.extents.membership(m).next, ++k) {
          publishable = publishable && !f.kv.store.has_host_replica(f.extents.membership(m).page);
        }
        if (!publishable) {
          f.extents.release_reservation(reserved[i]);
        } else {
          f.extents.publish_extent(reserved[i]);
          // Release every Host replica no pending copy reads, to keep pages
          // reusable; pinned ones wait for a later round.
          std::vector<HostKvPageRef> refs;
          for (std::uint32_t p = 0; p < 4; ++p) {
            // A page in an overlapping reservation is still pinned, and including it would make
            // the whole selection fail.
            if (f.page(p).host_present && f.page(p).pin_count == 0)
              refs.push_back({&f.kv.store, f.members[p]});
          }
          ASSERT_TRUE(f.extents.select_release_pages(refs));
          EXPECT_EQ(f.extents.partition_pending(), refs.size() * f.layout.page_stride);
        }
      }
      // Each branch above has released or published the reservation, so its entry must go before
      // the checks below require the remaining ones to be live.
      reserved.erase(reserved.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::vector<std::uint32_t> pins(4, 0);
    for (const HostKvExtentReservation& r : reserved) {
      ASSERT_TRUE(f.extents.is_reservation_live(r));
      const HostKvExtentDescriptor& d = f.extents.descriptor(r.extent.slot);
      for (std::uint32_t m = d.first_membership, k = 0; k < d.page_count;
           m = f.extents.membership(m).next, ++k) {
        // Recounts the pins from the membership lists. A page held by two reservations must have a
        // pin count of 2.
        for (std::uint32_t p = 0; p < 4; ++p) pins[p] += f.extents.membership(m).page == f.members[p];
      }
    }
    for (std::uint32_t p = 0; p < 4; ++p) ASSERT_EQ(f.page(p).pin_count, pins[p]) << "step " << step;
    // The arena holds exactly the reserved members and the Host replicas.
    std::uint64_t pages = 0;
    // Each reservation has its own arena space, even for a page another one also holds. Two
    // reservations of page 0 plus one Host replica of page 1 make three strides.
    for (const HostKvExtentReservation& r : reserved) pages += f.extents.descriptor(r.extent.slot).page_count;
    for (std::uint32_t p = 0; p < 4; ++p) pages += f.page(p).host_present;
    ASSERT_EQ(f.arena.used_bytes(), pages * f.layout.page_stride) << "step " << step;
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
