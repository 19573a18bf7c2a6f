#include <gtest/gtest.h>

#include <tuple>

#include "host_kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::ExtentFixture;

class HostKvPartitionTest : public drelix::testing_support::HostRuntimeTest {};

// A fixture whose pages all sit in one published extent.
struct PublishedFixture : ExtentFixture {
  explicit PublishedFixture(std::uint32_t pages = 5) : ExtentFixture(pages, pages) {
    auto reservation = extents.reserve(kv.store, members);
    extent = extents.publish_extent(*reservation);
  }
  std::vector<HostKvPageRef> refs(std::initializer_list<std::uint32_t> pages) {
    std::vector<HostKvPageRef> out;
    for (const std::uint32_t p : pages) out.push_back({&kv.store, members[p]});
    return out;
  }
  HostKvExtentHandle extent;
};

TEST_F(HostKvPartitionTest, SelectedPagesLeaveAndKeptRunsBecomeExtents) {
  PublishedFixture f;
  const std::uint64_t stride = f.layout.page_stride;
  ASSERT_TRUE(f.extents.select_release_pages(f.refs({3, 1})));
  EXPECT_EQ(f.extents.touched_extents(), std::vector<std::uint32_t>{0});

  // With one free descriptor the two extra kept runs do not fit: nothing
  // changes.
  {
    PublishedFixture g;
    ASSERT_TRUE(g.extents.select_release_pages(g.refs({1, 3})));
    HostKvExtentStoreTestAccess::leave_free_descriptors(g.extents, 1);
    const auto before = testing::snapshot(g.kv);
    expect_error<std::logic_error>([&] { g.extents.partition(0); },
                                   "Host KV partition descriptor capacity is exhausted");
    EXPECT_EQ(testing::snapshot(g.kv), before);
    EXPECT_EQ(g.extents.descriptor(0).generation, g.extent.generation);
    EXPECT_EQ(g.arena.used_bytes(), 5 * stride);
  }

  EXPECT_EQ(f.extents.partition_pending(), 2 * stride);
  EXPECT_EQ(f.arena.used_bytes(), 3 * stride);
  EXPECT_FALSE(f.page(1).host_present);
  EXPECT_FALSE(f.page(3).host_present);
  EXPECT_TRUE(f.page(1).device_present);  // the Device copy stays
  // Kept runs {0}, {2}, {4}: the first keeps descriptor 0 with a new
  // generation; every kept page's replica names its new place.
  EXPECT_EQ(f.extents.descriptor(0).generation, f.extent.generation + 1);
  for (const std::uint32_t p : {0u, 2u, 4u}) {
    ASSERT_TRUE(f.page(p).host_present);
    const LogicalKvHostReplica& r = f.page(p).host_replica;
    EXPECT_EQ(r.page_ordinal, 0u);
    const HostKvExtentDescriptor& d = f.extents.descriptor(r.extent.slot);
    EXPECT_EQ(d.state, 2);
    EXPECT_EQ(d.generation, r.extent.generation);
    EXPECT_EQ(d.page_count, 1u);
    EXPECT_EQ(d.allocation.pages(), 1u);
    EXPECT_EQ(f.extents.membership(r.membership).page, f.members[p]);
  }
  EXPECT_EQ(f.page(0).host_replica.extent.slot, 0u);
  EXPECT_EQ(f.extents.free_membership_count(), 2u);
  // The kept pages partition again under their new identities.
  ASSERT_TRUE(f.extents.select_release_pages(f.refs({2})));
  EXPECT_EQ(f.extents.partition_pending(), stride);
  EXPECT_EQ(f.arena.used_bytes(), 2 * stride);
}

TEST_F(HostKvPartitionTest, AllOrNothingSelected) {
  PublishedFixture f(3);
  ASSERT_TRUE(f.extents.select_release_pages({}));
  EXPECT_EQ(f.extents.partition(0), 0u);
  EXPECT_EQ(f.extents.descriptor(0).generation, f.extent.generation);
  EXPECT_TRUE(f.page(0).host_present);

  ASSERT_TRUE(f.extents.select_release_pages(f.refs({0, 1, 2})));
  EXPECT_EQ(f.extents.partition(0), 3 * f.layout.page_stride);
  EXPECT_EQ(f.extents.descriptor(0).state, 0);
  EXPECT_EQ(f.extents.free_descriptor_count(), 3u);
  EXPECT_EQ(f.extents.free_membership_count(), 3u);
  EXPECT_EQ(f.arena.used_bytes(), 0u);
  // The freed memberships come back unselected for the next extent.
  auto again = f.extents.reserve(f.kv.store, f.members);
  f.extents.publish_extent(*again);
  EXPECT_EQ(f.extents.partition(0), 0u);
}

TEST_F(HostKvPartitionTest, SelectionRefusals) {
  PublishedFixture f(3);
  EXPECT_FALSE(f.extents.select_release_pages(f.refs({0, 0})));
  const std::vector<HostKvPageRef> no_store = {{nullptr, f.members[0]}};
  EXPECT_FALSE(f.extents.select_release_pages(no_store));
  f.page(1).pin_count = 1;
  EXPECT_FALSE(f.extents.select_release_pages(f.refs({1})));
  f.page(1).pin_count = 0;

  // A page pinned after its selection blocks the partition, which changes
  // nothing.
  ASSERT_TRUE(f.extents.select_release_pages(f.refs({1})));
  f.page(1).pin_count = 1;
  const auto before = testing::snapshot(f.kv);
  expect_error<std::logic_error>([&] { f.extents.partition_pending(); },
                                 "Host KV partition contains an unreleasable page");
  EXPECT_EQ(testing::snapshot(f.kv), before);
  EXPECT_EQ(f.extents.descriptor(0).generation, f.extent.generation);
  f.page(1).pin_count = 0;

  expect_error<std::logic_error>([&] { f.extents.partition(9); },
                                 "Host KV partition extent index is out of range");
  expect_error<std::logic_error>([&] { f.extents.partition(1); }, "Host KV extent is not partitionable");
  f.page(2).host_replica.page_ordinal = 0;
  expect_error<std::logic_error>([&] { f.extents.partition(0); },
                                 "Host KV extent membership disagrees with its replica");
  f.page(2).host_replica.page_ordinal = 2;
  f.page(2).host_present = false;
  expect_error<std::logic_error>([&] { f.extents.partition(0); }, "Host KV extent membership is stale");
}

// Pages no address space holds any more are released by the unprotected
// sweep, and their slots freed once no copy is left.
TEST_F(HostKvPartitionTest, UnprotectedPagesAreReleased) {
  PublishedFixture f(3);
  // Pages 1 and 2 are held by nothing but the extent: 1 Host-only, 2 with
  // its Device copy still present.
  for (const std::uint32_t p : {1u, 2u}) f.page(p).reference_count = 0;
  ASSERT_TRUE(f.kv.store.drop_device_replica(f.members[1]));
  const LogicalKvPageHandle host_only = f.members[1];
  EXPECT_EQ(f.extents.release_unprotected(), 2 * f.layout.page_stride);
  EXPECT_FALSE(f.kv.store.is_live(host_only));
  EXPECT_TRUE(f.kv.store.is_live(f.members[2]));
  EXPECT_FALSE(f.page(2).host_present);
  EXPECT_TRUE(f.page(0).host_present);
  EXPECT_EQ(f.extents.release_unprotected(), 0u);
}

// A selection out of two extents is released whole or not at all: when the
// second extent refuses its partition, the first one is left as it was
// too, and the same selection goes whole once the second agrees again.
TEST_F(HostKvPartitionTest, ASelectionOverTwoExtentsIsReleasedWholeOrNotAtAll) {
  ExtentFixture f(4, 4);
  std::vector<std::uint32_t> slots;
  for (const std::uint32_t first : {0u, 2u}) {
    const std::vector<LogicalKvPageHandle> run(f.members.begin() + first, f.members.begin() + first + 2);
    auto reservation = f.extents.reserve(f.kv.store, run);
    ASSERT_TRUE(reservation);
    slots.push_back(f.extents.publish_extent(*reservation).slot);
  }
  const std::vector<HostKvPageRef> pages = {{&f.kv.store, f.members[1]}, {&f.kv.store, f.members[2]}};
  ASSERT_TRUE(f.extents.select_release_pages(pages));
  ASSERT_EQ(f.extents.touched_extents(), slots);
  const std::uint32_t generation = f.extents.descriptor(slots[0]).generation;
  f.page(3).host_replica.page_ordinal = 0;
  const auto before = testing::snapshot(f.kv);
  const std::uint64_t used = f.arena.used_bytes();
  expect_error<std::logic_error>([&] { f.extents.partition_pending(); },
                                 "Host KV extent membership disagrees with its replica");
  EXPECT_EQ(testing::snapshot(f.kv), before);
  EXPECT_EQ(f.arena.used_bytes(), used);
  EXPECT_EQ(f.extents.descriptor(slots[0]).generation, generation);

  f.page(3).host_replica.page_ordinal = 1;
  ASSERT_TRUE(f.extents.select_release_pages(pages));
  EXPECT_EQ(f.extents.partition_pending(), 2 * f.layout.page_stride);
  EXPECT_EQ(f.arena.used_bytes(), used - 2 * f.layout.page_stride);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(f.page(i).host_present, i == 0 || i == 3) << i;
}

TEST_F(HostKvPartitionTest, DroppingReplicas) {
  PublishedFixture f(3);
  // The Device copy goes only while the Host one is current and nothing
  // reads or writes the page.
  struct Case {
    const char* name;
    void (*change)(LogicalKvPageSlot&);
  };
  const Case refused[] = {
      {"writer", [](LogicalKvPageSlot& s) { s.writer = true; }},
      {"pinned", [](LogicalKvPageSlot& s) { s.pin_count = 1; }},
      {"active", [](LogicalKvPageSlot& s) { s.active_reference_count = 1; }},
      {"in transfer", [](LogicalKvPageSlot& s) { s.lease_held = true; }},
      {"rewritten", [](LogicalKvPageSlot& s) { s.content_version += 1; }},
      {"grown", [](LogicalKvPageSlot& s) { s.committed_coverage -= 1; }},
  };
  const auto before = testing::snapshot(f.kv);
  for (const Case& c : refused) {
    LogicalKvPageSlot& s = f.page(0);
    const auto saved = std::tuple(s.writer, s.pin_count, s.active_reference_count, s.lease_held,
                                  s.content_version, s.committed_coverage);
    c.change(s);
    EXPECT_FALSE(f.kv.store.drop_device_replica(f.members[0])) << c.name;
    std::tie(s.writer, s.pin_count, s.active_reference_count, s.lease_held, s.content_version,
             s.committed_coverage) = saved;
    EXPECT_EQ(testing::snapshot(f.kv), before) << c.name;
  }
  const std::uint32_t live = f.kv.pool.cache.live_pages();
  EXPECT_TRUE(f.kv.store.drop_device_replica(f.members[0]));
  EXPECT_EQ(f.kv.pool.cache.live_pages(), live - 1);
  EXPECT_FALSE(f.kv.store.drop_device_replica(f.members[0]));

  // The only copy of a referenced page stays; a wrong extent is refused.
  EXPECT_FALSE(f.kv.store.drop_host_replica(f.members[0], f.extent));
  const HostKvExtentHandle other{&f.extents, 0, f.extent.generation + 1};
  EXPECT_FALSE(f.kv.store.drop_host_replica(f.members[1], other));
  EXPECT_TRUE(f.kv.store.drop_host_replica(f.members[1], f.extent));
  EXPECT_TRUE(f.kv.store.is_live(f.members[1]));  // still referenced
  EXPECT_FALSE(f.kv.store.drop_host_replica(f.members[1], f.extent));
  EXPECT_FALSE(f.kv.store.is_host_publishable(f.members[0], f.page(0).content_version, 64));
  EXPECT_TRUE(f.kv.store.is_host_publishable(f.members[1], f.page(1).content_version, 64));
  EXPECT_FALSE(f.kv.store.is_host_publishable(f.members[1], f.page(1).content_version, 63));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
