/*
 * Checks the cost estimates and page decisions used when a context is restored from a checkpoint
 * or moved out under memory pressure. Rebuild cost is computed from two token frontiers, and
 * restore cost from the Host-only pages of an address space, grouped into runs that one copy can
 * cover. Pressure actions are projected onto a scratch table that records one decision per page
 * and epoch, leaving the real pages as they are. The KV tests set replica flags by hand, so no
 * bytes are copied.
 */
#include "models/qwen3_5/program/storage/context/checkpoint_recovery.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/host_kv_layout.h"
#include "kv_test_fixture.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {

// Stands outside the unnamed namespace because a friend declaration names a class in the enclosing
// namespace; inside it, this would be a different type without access to epoch_.
class PressurePageScratchTestAccess {
 public:
  static void set_epoch(PressurePageScratch& s, std::uint32_t epoch) { s.epoch_ = epoch; }
};

namespace {

using testing::expect_error;
using testing::KvFixture;

// A token at position p attends to p + 1 positions, so going from a to b costs a * n + n * (n + 1)
// / 2 pairs with n = b - a. From 100 to 150 that is 5000 + 1275 = 6275. Chunks round up: 300
// tokens in chunks of 128 take 3.
TEST(CheckpointRecovery, RebuildIntervals) {
  struct Case {
    std::uint32_t a, b, chunk;
    std::uint64_t chunks, pairs;
  };
  const std::vector<Case> cases = {
      {100, 100, 128, 0, 0},                       // same frontier
      {100, 150, 128, 1, 100 * 50 + 50 * 51 / 2},  // prefix pairs plus the triangle
      {0, 300, 128, 3, 300 * 301 / 2},
      {0, 300, 0, 0, 300 * 301 / 2},  // a chunk of 0 counts no chunks
  };
  for (const Case& c : cases) {
    const PrefillWork w = checkpoint_rebuild_interval(c.a, PrefillWork{}, c.b, PrefillWork{}, c.chunk);
    EXPECT_EQ(w.tokens, c.b - c.a);
    EXPECT_EQ(w.chunks, c.chunks);
    EXPECT_EQ(w.attention_pairs, c.pairs);
  }
  // One token at the top of the range: 4294967294 prefix pairs plus its own make 4294967295, with
  // no wrap on the way.
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checkpoint_rebuild_interval(big - 1, {}, big, {}, 1).attention_pairs, std::uint64_t{big - 1} + 1);
  // The vision count may not fall either: 1 item at the start and 0 at the end is refused although
  // the tokens rise from 10 to 20.
  PrefillWork vision;
  vision.vision_items = 1;
  expect_error<std::logic_error>([&] { checkpoint_rebuild_interval(10, vision, 20, PrefillWork{}, 8); },
                                 "checkpoint rebuild interval is not monotonic");
  expect_error<std::logic_error>([&] { checkpoint_rebuild_interval(20, {}, 10, {}, 8); },
                                 "checkpoint rebuild interval is not monotonic");
}

class KvRestoreRequirementTest : public drelix::testing_support::HostRuntimeTest {};

// A run continues only while the extent stays the same and the ordinal rises by one. The first two
// pages, A 3 and A 4, make one run. Over all six pages the Host-only ones make three: A 3 to 4, A
// 6, and B 0. The request for 0 pages adds no item, so two items remain.
TEST_F(KvRestoreRequirementTest, HostOnlyPagesCountRunsOfConsecutiveExtentPositions) {
  KvFixture f(8, 6, 3, 4);
  const KvAddressSpaceHandle space = *activate_kv_address_space_unreserved(f.table, 6, 0, nullptr);
  map_kv_coverage(f.table, space, 6 * 64, nullptr);
  // Pages 0-3 Host-only at [extent A 3, A 4, A 6, B 0]; 4 and 5 on Device.
  const HostKvExtentHandle a{nullptr, 0, 1}, b{nullptr, 1, 1};
  const std::vector<std::pair<HostKvExtentHandle, std::uint32_t>> replicas = {{a, 3}, {a, 4}, {a, 6}, {b, 0}};
  for (std::uint32_t i = 0; i < replicas.size(); ++i) {
    LogicalKvPageSlot& p = f.store.slot(f.table.page_at(space, i));
    p.device_present = false;
    p.host_present = true;
    p.host_replica.extent = replicas[i].first;
    p.host_replica.page_ordinal = replicas[i].second;
  }
  const HostKVPageLayout layout = make_host_kv_page_layout(f.pool.cache.geometry());
  std::vector<ContextTransfer> items;
  append_kv_restore_requirement(items, f.table, space, 2, ContextResourceClass::MainKv);
  append_kv_restore_requirement(items, f.table, space, 6, ContextResourceClass::BackendKv);
  append_kv_restore_requirement(items, f.table, space, 0, ContextResourceClass::MainKv);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].pages, 2u);
  EXPECT_EQ(items[0].work.operations,
            make_kv_transfer_work(ContextResourceClass::MainKv, TransferDirection::HostToDevice, layout, 2, 1)
                .work.operations);
  EXPECT_EQ(items[1].pages, 4u);
  EXPECT_EQ(items[1].resource_class, ContextResourceClass::BackendKv);
  EXPECT_EQ(items[1].direction, TransferDirection::HostToDevice);
  EXPECT_EQ(items[1].work.operations,
            make_kv_transfer_work(ContextResourceClass::MainKv, TransferDirection::HostToDevice, layout, 4, 3)
                .work.operations);
  expect_error<std::logic_error>(
      [&] { append_kv_restore_requirement(items, f.table, space, 7, ContextResourceClass::MainKv); },
      "checkpoint KV requirement exceeds its address space");
  // Page 0 now has neither replica, so there is nothing to restore it from.
  f.store.slot(f.table.page_at(space, 0)).host_present = false;
  expect_error<std::logic_error>(
      [&] { append_kv_restore_requirement(items, f.table, space, 1, ContextResourceClass::MainKv); },
      "checkpoint KV page has no restorable replica");
  // Puts the flags back to match the Device pages that are really mapped before the fixture is
  // destroyed; the Host extents above were never allocated.
  for (std::uint32_t i = 0; i < replicas.size(); ++i) {
    LogicalKvPageSlot& p = f.store.slot(f.table.page_at(space, i));
    p.device_present = true;
    p.host_present = false;
  }
}

// Projected KV actions: moves of one page agree, a move and a release of
// its Host copy conflict; a range outside the space is refused; an epoch
// forgets every decision, also across the wrap of its counter.
TEST_F(KvRestoreRequirementTest, PressureKvActionsDecidePagesOncePerEpoch) {
  KvFixture f(8, 6, 3, 4);
  const KvAddressSpaceHandle space = *activate_kv_address_space_unreserved(f.table, 6, 0, nullptr);
  map_kv_coverage(f.table, space, 4 * 64, nullptr);
  PressurePageScratch scratch(&f.store, nullptr);
  using K = PressureKvKind;
  struct Step {
    PressureKvAction action;
    bool agrees;
  };
  // Pages 0 to 3 are mapped. The steps share one scratch, so their order matters: the release of
  // page 2 is refused only because the second step already decided to move it.
  const std::vector<Step> steps = {
      {{0, 2, K::MoveToHost}, true},
      {{1, 2, K::EvictDevice}, true},    // page 1 again, to Host as before
      {{3, 1, K::ReleaseHost}, true},
      {{2, 1, K::ReleaseHost}, false},   // page 2 was moved to Host
      {{3, 2, K::MoveToHost}, false},    // past the mapped pages
      {{0, 0, K::None}, true},
      {{0, 1, K::None}, false},
  };
  std::uint64_t runs = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action.first_page);
    EXPECT_EQ(project_pressure_kv_action(scratch, f.table, space, s.action, runs), s.agrees);
  }
  EXPECT_FALSE(project_pressure_kv_action(scratch, f.table, std::nullopt, {0, 1, K::MoveToHost}, runs));
  const LogicalKvPageHandle page0 = f.table.page_at(space, 0);
  const PressurePageResidency moved = scratch.residency(f.store, page0);
  EXPECT_EQ(moved.on_device, 0u);
  EXPECT_EQ(moved.on_host, 1u);
  EXPECT_EQ(moved.run_id, 1u);
  EXPECT_EQ(scratch.residency(f.store, f.table.page_at(space, 2)).run_id, 2u);  // the second move's run
  // Starting an epoch only raises a counter, so old decisions stop matching without being erased.
  // At the wrap the counter restarts at 1, skipping 0, and the table has to be cleared: page 1 was
  // decided in the first epoch 1 and would otherwise look current again.
  for (const std::uint32_t epoch : {5u, 0xFFFFFFFFu}) {
    PressurePageScratchTestAccess::set_epoch(scratch, epoch);
    ASSERT_TRUE(scratch.decide(f.store, page0, 0, 1, 7));
    scratch.begin_epoch();
    EXPECT_EQ(scratch.epoch(), epoch == 5u ? 6u : 1u);
    EXPECT_FALSE(scratch.find(f.store, page0).has_value());
    EXPECT_FALSE(scratch.find(f.store, f.table.page_at(space, 1)).has_value());  // decided in epoch 1
    EXPECT_EQ(scratch.residency(f.store, page0).on_device, 1u);  // the page as it is
  }
  // A page handle has meaning only within its own store, so the scratch refuses another store even
  // when it shares the same cache.
  LogicalKvPageStore other(f.pool.cache, 8);
  expect_error<std::logic_error>([&] { scratch.mark(other, page0); },
                                 "pressure page scratch received a foreign logical store");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
