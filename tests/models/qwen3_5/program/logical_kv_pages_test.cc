/*
 * Checks the logical KV page store's bookkeeping: slot reuse, handle generations, and the
 * conditions under which a page may be shared, dropped or freed. Each test that needs live pages
 * gets them through materialize, which grows a reservation and has the store turn that capacity
 * into pages with handles. The tests then often write slot fields directly to reach a state
 * without running the operations that lead there. Refused calls are checked by exception type and
 * message, and many also by comparing snapshots taken before and after.
 */
#include "models/qwen3_5/program/logical_kv_pages.h"

#include <gtest/gtest.h>

#include <functional>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::snapshot;

class LogicalKvPagesTest : public drelix::testing_support::HostRuntimeTest {};

std::vector<LogicalKvPageHandle> materialize(KvFixture& f, PagedKVReservation& reservation, std::uint32_t n) {
  // The batch is paid for from the reservation, so the reservation must grow by n first.
  // Materializing uses up that growth, which leaves a fresh reservation at 0 pages again.
  f.pool.cache.resize_reservation(reservation, reservation.pages() + n);
  std::vector<LogicalKvPageHandle> pages(n);
  f.store.materialize_batch(reservation, pages);
  return pages;
}

TEST_F(LogicalKvPagesTest, Capacity) {
  // The expected value fits 1000 / 100 + 8 = 18.
  EXPECT_EQ(logical_kv_page_capacity(1000, 100, 8), 18u);
  EXPECT_EQ(logical_kv_page_capacity(0, 0, 8), 8u);
  expect_error<std::invalid_argument>([] { logical_kv_page_capacity(100, 0, 8); },
                                      "Logical KV page capacity is inconsistent");
  // Here 4294967295 / 1 + 1 is 4294967296, one more than 32 bits can hold.
  expect_error<std::invalid_argument>([] { logical_kv_page_capacity(0xFFFFFFFFull, 1, 1); },
                                      "Logical KV page capacity is inconsistent");
  KvFixture f;
  expect_error<std::invalid_argument>([&] { LogicalKvPageStore(f.pool.cache, 7); },
                                      "Logical KV page capacity is inconsistent");
}

TEST_F(LogicalKvPagesTest, BatchFillsSlotsInOrderAndFreedSlotsComeBackFirst) {
  KvFixture f;
  PagedKVReservation reservation(&f.pool.cache);
  const auto pages = materialize(f, reservation, 6);
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pages[i].slot, i);
    EXPECT_EQ(pages[i].generation, 1u);
    EXPECT_EQ(f.store.reference_count(pages[i]), 1u);
    EXPECT_TRUE(f.store.writer(pages[i]));
    EXPECT_EQ(f.store.committed_coverage(pages[i]), 0u);
    EXPECT_EQ(f.store.slot(pages[i]).content_version, 1u);
    EXPECT_EQ(f.store.slot(pages[i]).active_reference_count, 0u);
  }
  EXPECT_EQ(reservation.pages(), 0u);
  f.store.release_sole_device_page(pages[5], reservation);
  EXPECT_EQ(reservation.pages(), 1u);  // the capacity stays reserved
  // No resize is needed: the page handed back by the release above covers this batch of one.
  std::vector<LogicalKvPageHandle> one(1);
  f.store.materialize_batch(reservation, one);
  EXPECT_EQ(one[0].slot, 5u);
  EXPECT_EQ(one[0].generation, 2u);
  EXPECT_EQ(f.store.slot(one[0]).content_version, 2u);  // kept across the free, then advanced

  // Every handle operation refuses the old handle.
  const LogicalKvPageHandle stale = pages[5];
  // Each call is stored and run later, so every refusal can be held against the one snapshot.
  const std::vector<std::function<void()>> uses = {
      [&] { f.store.reference_count(stale); },
      [&] { f.store.device_page(stale); },
      [&] { f.store.set_writer(stale, false); },
      [&] { f.store.retain_active_reference(stale); },
      [&] { f.store.protect(stale, 0); },
      [&] { f.store.unpin(stale); },
      [&] { f.store.release_sole_device_page(stale, reservation); },
  };
  const auto before = snapshot(f);
  for (const auto& use : uses) expect_error<std::invalid_argument>(use, "logical KV page handle is stale");
  // These three calls tolerate a stale handle: the queries answer false, and retiring does nothing
  // instead of throwing.
  EXPECT_FALSE(f.store.is_live(stale));
  EXPECT_FALSE(f.store.can_drop_device_replica(stale));
  f.store.retire_leased_page(stale, reservation);
  EXPECT_EQ(snapshot(f), before);
}

TEST_F(LogicalKvPagesTest, GenerationWrapsToOne) {
  KvFixture f;
  PagedKVReservation reservation(&f.pool.cache);
  auto pages = materialize(f, reservation, 1);
  // This edit makes pages[0] itself stale, so a matching handle is built by hand for the release.
  f.store.slot(pages[0]).generation = 0xFFFFFFFFu;
  const LogicalKvPageHandle last{&f.store, 0, 0xFFFFFFFFu};
  f.store.release_sole_device_page(last, reservation);
  std::vector<LogicalKvPageHandle> next(1);
  f.store.materialize_batch(reservation, next);
  EXPECT_EQ(next[0].slot, 0u);
  EXPECT_EQ(next[0].generation, 1u);
}

TEST_F(LogicalKvPagesTest, StateRefusalsChangeNothing) {
  KvFixture f;
  PagedKVReservation reservation(&f.pool.cache);
  auto pages = materialize(f, reservation, 2);
  const LogicalKvPageHandle a = pages[0];
  // Coverage 10 with protection 10 sits exactly on the limit, so the case below that asks for 11
  // is the first value refused.
  f.store.slot(a).committed_coverage = 10;
  f.store.protect(a, 10);
  struct Case {
    const char* message;
    std::function<void()> run;
    // Picks the expected type: std::invalid_argument when true, std::logic_error when false.
    bool invalid_argument;
  };
  // The empty first entry is fillable and the live second is not, so the snapshot would show a
  // slot taken before the whole batch was checked.
  std::vector<LogicalKvPageHandle> populated = {LogicalKvPageHandle{}, a};
  // The reservation holds no pages at this point, yet the expected message names descriptor
  // capacity, so that limit has to be tested before page cover.
  std::vector<LogicalKvPageHandle> too_many(20);
  const std::vector<Case> cases = {
      {"logical KV page already has a writer", [&] { f.store.set_writer(a, true); }, false},
      {"logical KV page has no active reference", [&] { f.store.drop_active_reference(a); }, false},
      {"logical KV source is not pinned", [&] { f.store.unpin(a); }, false},
      {"logical KV page has no Host replica", [&] { f.store.host_replica(a); }, false},
      {"logical KV protection exceeds committed coverage", [&] { f.store.protect(a, 11); }, true},
      {"logical KV batch destination is already populated",
       [&] { f.store.materialize_batch(reservation, populated); }, false},
      {"logical KV batch materialization exceeds descriptor capacity",
       [&] { f.store.materialize_batch(reservation, too_many); }, false},
  };
  const auto before = snapshot(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.invalid_argument) {
      expect_error<std::invalid_argument>(c.run, c.message);
    } else {
      expect_error<std::logic_error>(c.run, c.message);
    }
    EXPECT_EQ(snapshot(f), before);
  }
  // The cache cannot cover the batch: slots untouched.
  std::vector<LogicalKvPageHandle> uncovered(1);
  EXPECT_THROW(f.store.materialize_batch(reservation, uncovered), std::exception);
  EXPECT_EQ(snapshot(f), before);

  // With two references, two active ones fit and the third is refused. The same count makes the
  // page shared, so it cannot be released as sole.
  f.store.slot(pages[1]).reference_count = 2;
  f.store.retain_active_reference(pages[1]);
  f.store.retain_active_reference(pages[1]);
  expect_error<std::logic_error>([&] { f.store.retain_active_reference(pages[1]); },
                                 "logical KV active reference is not retainable");
  expect_error<std::logic_error>([&] { f.store.release_sole_device_page(pages[1], reservation); },
                                 "logical KV page is shared or has no Device replica");
}

TEST_F(LogicalKvPagesTest, DeviceReplicaDropsOnlyWithCurrentHostCopy) {
  KvFixture f;
  PagedKVReservation reservation(&f.pool.cache);
  auto pages = materialize(f, reservation, 1);
  LogicalKvPageSlot& s = f.store.slot(pages[0]);
  s.committed_coverage = 64;
  // A new page starts with a writer; clearing it leaves the missing Host copy to be tested.
  s.writer = false;
  EXPECT_FALSE(f.store.can_drop_device_replica(pages[0]));
  s.host_present = true;
  // Both version and coverage must match the slot: below, 32 of 64 at the same version is not
  // enough.
  s.host_replica.content_version = s.content_version;
  s.host_replica.committed_coverage = 64;
  EXPECT_TRUE(f.store.can_drop_device_replica(pages[0]));
  s.host_replica.committed_coverage = 32;  // stale Host copy
  EXPECT_FALSE(f.store.can_drop_device_replica(pages[0]));
  // Coverage is restored first, so the pin is the only thing left that can block the drop.
  s.host_replica.committed_coverage = 64;
  s.pin_count = 1;
  EXPECT_FALSE(f.store.can_drop_device_replica(pages[0]));
}

TEST_F(LogicalKvPagesTest, LeasedPageRetiresOnlyWhenUnreferenced) {
  KvFixture f;
  PagedKVReservation reservation(&f.pool.cache);
  auto pages = materialize(f, reservation, 1);
  LogicalKvPageSlot& s = f.store.slot(pages[0]);
  s.lease_held = true;
  s.writer = false;
  f.store.retire_leased_page(pages[0], reservation);  // still referenced
  EXPECT_TRUE(f.store.is_live(pages[0]));
  // Materializing gave the page one reference, which made the first retire a no-op. At zero the
  // slot is freed and its capacity returns to the reservation.
  s.reference_count = 0;
  f.store.retire_leased_page(pages[0], reservation);
  EXPECT_FALSE(f.store.is_live(pages[0]));
  EXPECT_EQ(reservation.pages(), 1u);
  EXPECT_EQ(f.pool.cache.live_pages(), 0u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
