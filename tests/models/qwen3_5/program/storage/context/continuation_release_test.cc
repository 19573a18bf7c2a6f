/*
 * Covers how a continuation gives back what it holds: state images, KV pages, shared prefix pins
 * and its lane. Strict release first checks that everything can go and changes nothing if not,
 * while the lenient unbind clears the lane in any case. Retained continuations have no lane to
 * clear and are retired by slot after a separate check. The tests compare snapshots, slot
 * generations and resource counts before and after, so that both a leak and a double release show
 * up.
 */
#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::StorageFixture;

class ContinuationReleaseTest : public drelix::testing_support::HostRuntimeTest {};

// The rewrite image has one reference and goes away with the continuation; the anchor has two and
// survives with one. The private slot moves from generation 1 to 2, which makes old handles to it
// stale, while the lane keeps its generation.
TEST_F(ContinuationReleaseTest, StrictLaneReleaseFreesEverything) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(1, 2);
  c.rewrite = f.checkpoint(1);
  c.rewrite_present = true;
  const StateImageHandle shared_anchor = f.checkpoint(2);  // one reference is someone else's
  c.long_anchors.push_back(LongAnchor{shared_anchor, 64, 1, PrefillWork{}});
  f.storage.lane(2).state = LaneState::terminal;
  const std::uint64_t lane_generation = f.storage.lane(2).generation;

  ASSERT_TRUE(f.storage.release_lane_resources(c, 2));
  EXPECT_EQ(f.storage.lane(2).state, LaneState::free);
  EXPECT_EQ(f.storage.lane(2).generation, lane_generation);
  EXPECT_EQ(f.storage.lane(2).binding, f.storage.unbound());
  EXPECT_EQ(f.storage.private_header(1).state, SlotState::free);
  EXPECT_EQ(f.storage.private_header(1).generation, 2u);
  EXPECT_FALSE(c.bundle.present);
  ASSERT_TRUE(f.state.store.is_live(shared_anchor));
  EXPECT_EQ(f.state.store.checkpoint_references(shared_anchor), 1u);
  ContextResources expected;
  expected.state_images = 1;  // the anchor someone else still holds
  EXPECT_EQ(f.storage.resource_usage(), expected);
}

// Strict release must look at all holdings before it touches the first one, since a refusal
// halfway would leave the lane partly released. The unbind then runs on the same prepared fixture,
// so it has to cope with the very state that was refused.
TEST_F(ContinuationReleaseTest, StrictReleaseRefusalsChangeNothingLenientTeardownClearsTheLane) {
  struct Case {
    const char* name;
    void (*prepare)(StorageFixture&, PrivateContinuation&);
  };
  const Case cases[] = {
      {"the same shared prefix pinned twice with one pin",
       [](StorageFixture& f, PrivateContinuation& c) {
         f.publish_shared(0, 1);
         // The pins have to be added up per prefix: each entry alone would pass against a pin
         // count of 1, but the two together need 2.
         c.shared_pins = {0, 0};
       }},
      {"a KV page pinned as a copy source",
       [](StorageFixture& f, PrivateContinuation& c) {
         f.main.store.slot(f.main.table.page_at(c.bundle.main, 1)).pin_count = 1;
       }},
      {"a shared prefix that is not live",
       [](StorageFixture&, PrivateContinuation& c) { c.shared_pins = {1}; }},
      {"a rewrite image pinned by a transfer",
       [](StorageFixture& f, PrivateContinuation& c) {
         c.rewrite = f.checkpoint(1);
         c.rewrite_present = true;
         f.state.store.slot(c.rewrite).source_bindings = 1;
       }},
  };
  for (const Case& k : cases) {
    StorageFixture f;
    PrivateContinuation& c = f.bind(0, 1);
    k.prepare(f, c);
    const auto before = snapshot(f);
    EXPECT_FALSE(f.storage.can_release_lane_resources(c, 1)) << k.name;
    EXPECT_FALSE(f.storage.release_lane_resources(c, 1)) << k.name;
    EXPECT_EQ(snapshot(f), before) << k.name;

    f.storage.unbind_lane(c, 1);
    EXPECT_EQ(f.storage.lane(1).state, LaneState::free) << k.name;
    EXPECT_EQ(f.storage.lane(1).binding, f.storage.unbound()) << k.name;
    EXPECT_EQ(f.storage.private_header(0).state, SlotState::free) << k.name;
    EXPECT_EQ(f.storage.private_header(0).generation, 2u) << k.name;
    EXPECT_TRUE(c.shared_pins.empty()) << k.name;
    EXPECT_FALSE(c.bundle.present) << k.name;
  }
  // With two pins the same lane releases, taking both.
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 1);
  SharedPrefix& s = f.publish_shared(0, 2);
  c.shared_pins = {0, 0};
  EXPECT_TRUE(f.storage.release_lane_resources(c, 1));
  EXPECT_EQ(s.pin_count, 0u);
}

// While a fork is pending, the execution image is the unfilled destination and primary is the
// image it reads from. The fork goes away in each case. A borrowed source only loses its reader
// and keeps its Device slot, leaving 2 of 3 free; an owned source is released as well, leaving 3.
TEST_F(ContinuationReleaseTest, PendingForkSources) {
  struct Case {
    const char* name;
    ForkSource kind;
    bool strict;
    bool source_survives;
  };
  for (const Case& k : {Case{"borrowed, strict", ForkSource::borrowed, true, true},
                        Case{"borrowed, lenient", ForkSource::borrowed, false, true},
                        Case{"owned, strict", ForkSource::owned, true, false},
                        Case{"owned, lenient", ForkSource::owned, false, false}}) {
    StorageFixture f;
    PrivateContinuation& c = f.bind(0, 0);
    StateImageStore& store = f.state.store;
    // The image that bind created makes way for the hand-built source and fork; otherwise its
    // Device slot would stay taken and upset the counts below.
    store.release(c.execution);
    const StateImageHandle source = f.checkpoint(0);
    const StateImageHandle fork = *store.reserve_device_destination();
    bind_fork(store, source, fork);
    c.primary = source;
    c.execution = fork;
    c.fork_pending = true;
    c.fork_source = k.kind;
    if (k.strict) {
      ASSERT_TRUE(f.storage.release_lane_resources(c, 0)) << k.name;
    } else {
      f.storage.unbind_lane(c, 0);
    }
    EXPECT_FALSE(store.is_live(fork)) << k.name;
    EXPECT_EQ(store.is_live(source), k.source_survives) << k.name;
    if (k.source_survives) {
      EXPECT_EQ(store.slot(source).source_bindings, 0u) << k.name;
    }
    EXPECT_EQ(store.free_device_slot_count(), k.source_survives ? 2u : 3u) << k.name;
  }
}

// One image is held twice by the same continuation, through the rewrite reference and as the
// source the fork reads. Dropping the reference while the reader still counts frees nothing, so
// teardown has to end both holds for the Device slot to come back.
TEST_F(ContinuationReleaseTest, LenientTeardownFreesARewriteThatIsTheBorrowedSource) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0);
  StateImageStore& store = f.state.store;
  store.release(c.execution);
  const StateImageHandle rewrite = f.checkpoint(1);
  const StateImageHandle fork = *store.reserve_device_destination();
  bind_fork(store, rewrite, fork);
  c.rewrite = rewrite;
  c.rewrite_present = true;
  c.primary = rewrite;
  c.execution = fork;
  c.fork_pending = true;
  c.fork_source = ForkSource::borrowed;
  f.storage.unbind_lane(c, 0);
  EXPECT_FALSE(store.is_live(rewrite));
  EXPECT_FALSE(store.is_live(fork));
  EXPECT_EQ(store.free_device_slot_count(), 3u);
}

TEST_F(ContinuationReleaseTest, RetiringRetainedContinuations) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(2, 0);
  const StateImageHandle anchor = f.checkpoint(1);
  c.long_anchors.push_back(LongAnchor{anchor, 64, 1, PrefillWork{}});
  EXPECT_TRUE(f.storage.is_continuation_releasable(2));

  // Not releasable: an active Main space, a pinned shared prefix, a bound
  // slot, a slot out of range.
  f.storage.activate_kv_bundle(c);
  EXPECT_FALSE(f.storage.is_continuation_releasable(2));
  f.storage.drop_kv_reservations(c);
  f.storage.deactivate_kv_bundle(c);
  f.publish_shared(0, 1);
  c.shared_pins = {0};
  EXPECT_FALSE(f.storage.is_continuation_releasable(2));
  c.shared_pins.clear();
  // The remaining checks change only the header state or the slot number, so each refusal has a
  // single cause.
  f.storage.private_header(2).state = SlotState::bound;
  EXPECT_FALSE(f.storage.is_continuation_releasable(2));
  f.storage.private_header(2).state = SlotState::retained;
  EXPECT_FALSE(f.storage.is_continuation_releasable(3));

  const ContextResources before = f.storage.resource_usage();
  f.storage.retire_continuation(2);
  EXPECT_EQ(f.storage.private_header(2).state, SlotState::free);
  EXPECT_FALSE(f.state.store.is_live(anchor));
  const ContextResources after = f.storage.resource_usage();
  // The two images are the continuation's own and the anchor, whose only reference it held.
  EXPECT_EQ(before.state_images - after.state_images, 2u);
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, 2u);
}

// A continuation whose pages moved to Host memory gives their Host copies
// back when it is released, and their page slots.
TEST_F(ContinuationReleaseTest, ReleasingAContinuationOnHostFreesItsHostCopies) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(2, 0);
  // Counted while the continuation still maps its pages, so after the retirement the free count
  // must exceed this by exactly the number of pages.
  const std::uint32_t free_pages = f.main.store.free_count();
  std::vector<LogicalKvPageHandle> pages;
  for (std::uint32_t i = 0; i < f.main.table.mapped_pages(c.bundle.main); ++i)
    pages.push_back(f.main.table.page_at(c.bundle.main, i));
  auto reservation = f.extents.reserve(f.main.store, pages);
  ASSERT_TRUE(reservation);
  f.extents.publish_extent(*reservation);
  // The Device replica may go only after the extent is published; before that the page would have
  // no valid copy.
  for (const LogicalKvPageHandle& page : pages) ASSERT_TRUE(f.main.store.drop_device_replica(page));
  EXPECT_EQ(f.arena.used_bytes(), pages.size() * f.host_layout.page_stride);
  // The pages share one extent; planning counts one page stride each, what
  // the release gives back.
  const std::uint64_t planned = f.storage.sequence_owner_resources(c).host_kv_bytes;
  EXPECT_EQ(planned, f.arena.used_bytes());

  f.storage.retire_continuation(2);
  EXPECT_EQ(f.arena.used_bytes(), 0u);
  EXPECT_EQ(f.extents.free_descriptor_count(), f.extents.capacity());
  EXPECT_EQ(f.main.store.free_count(), free_pages + pages.size());
}

TEST_F(ContinuationReleaseTest, FreeingAFreeSlotChangesNothing) {
  StorageFixture f;
  f.bind(0, 0);
  const auto before = snapshot(f);
  // Slot 1 is already free and slot 9 lies outside the table. Neither call may raise a generation,
  // because that would make handles stale without a release.
  f.storage.free_continuation_slot(1);
  f.storage.free_continuation_slot(9);
  EXPECT_EQ(snapshot(f), before);
  EXPECT_EQ(f.storage.private_header(1).generation, 1u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
