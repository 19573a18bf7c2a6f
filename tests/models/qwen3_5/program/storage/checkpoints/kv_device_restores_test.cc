#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host_kv_layout.h"
#include "device/host_control.h"
#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;

class KvDeviceRestoresTest : public drelix::testing_support::HostRuntimeTest {};

// An inactive space of four full pages, all copied to one Host extent at
// positions 0-3, whose pages 0, 1 and 3 then gave up their Device replicas.
struct HostOnlyFixture {
  HostOnlyFixture()
      : layout(make_host_kv_page_layout(kv.pool.cache.geometry())),
        arena(4 * layout.page_stride, std::span(&layout, 1)),
        extents(arena, 4 * layout.page_stride) {
    space = *activate_kv_address_space_unreserved(kv.table, 4, 0, nullptr);
    map_kv_coverage(kv.table, space, 256, nullptr);
    kv.table.commit_frontier(space, 256);
    kv.table.deactivate(space);
    std::vector<LogicalKvPageHandle> members;
    for (std::uint32_t i = 0; i < 4; ++i) members.push_back(kv.table.page_at(space, i));
    auto reservation = extents.reserve(kv.store, members);
    extents.publish_extent(*reservation);  // the copy is done
    for (const std::uint32_t i : {0u, 1u, 3u}) {
      LogicalKvPageSlot& p = kv.store.slot(members[i]);
      p.device_page.release();
      p.device_present = false;
    }
  }
  LogicalKvPageSlot& page(std::uint32_t i) { return kv.store.slot(kv.table.page_at(space, i)); }

  KvFixture kv;
  HostKVPageLayout layout;
  HostKVArena arena;
  HostKvExtentStore extents;
  KvAddressSpaceHandle space;
};

TEST_F(KvDeviceRestoresTest, PlanIssuePublishAndAbort) {
  HostOnlyFixture f;
  const std::uint32_t live = f.kv.pool.cache.live_pages();
  PagedKVReservation reservation;
  KvDeviceRestores r;
  plan_kv_device_restores(f.kv.table, f.space, std::nullopt, true, true, reservation, r);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].position, 0u);
  EXPECT_EQ(r.rows[2].position, 3u);
  EXPECT_EQ(f.kv.pool.cache.live_pages(), live + 3);
  EXPECT_TRUE(f.page(0).lease_held);
  // Extent runs [0, 1] and [3]; each run's Device pages are consecutive.
  EXPECT_EQ(count_kv_restore_operations(r, f.kv.pool.cache), 2u);
  // A page in transfer cannot be planned again.
  KvDeviceRestores again;
  PagedKVReservation other;
  expect_error<std::logic_error>(
      [&] { plan_kv_device_restores(f.kv.table, f.space, 64, true, true, other, again); },
      "logical KV Device restore is not reservable");

  abort_kv_device_restores(f.kv.store, r, reservation);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(reservation.pages(), 3u);  // back at its planned size
  EXPECT_EQ(f.kv.pool.cache.live_pages(), live);
  EXPECT_FALSE(f.page(0).lease_held);
  EXPECT_FALSE(f.page(0).staged_present);

  plan_kv_device_restores(f.kv.table, f.space, std::nullopt, true, true, reservation, r);
  issue_kv_device_restores(f.extents, f.arena, f.kv.pool.cache, r, nullptr);
  // A page whose contents moved on since its Host copy, or a stale row, is
  // refused before any page is published.
  ++f.page(3).content_version;
  expect_error<std::logic_error>([&] { check_kv_device_restores(f.kv.store, r); },
                                 "logical KV Device restore is not publishable");
  --f.page(3).content_version;
  ++r.rows[2].page.generation;
  expect_error<std::invalid_argument>([&] { check_kv_device_restores(f.kv.store, r); },
                                      "logical KV page handle is stale");
  --r.rows[2].page.generation;
  EXPECT_FALSE(f.page(0).device_present);
  check_kv_device_restores(f.kv.store, r);
  publish_kv_device_restores(f.kv.store, r);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(f.page(i).device_present);
    EXPECT_FALSE(f.page(i).lease_held);
  }
  EXPECT_TRUE(r.empty());
}

TEST_F(KvDeviceRestoresTest, FrontiersAndRefusals) {
  HostOnlyFixture f;
  PagedKVReservation reservation;
  KvDeviceRestores r;
  plan_kv_device_restores(f.kv.table, f.space, 0, true, true, reservation, r);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(reservation.pages(), 0u);
  plan_kv_device_restores(f.kv.table, f.space, 65, true, true, reservation, r);  // the first 2 pages
  EXPECT_EQ(r.rows.size(), 2u);
  abort_kv_device_restores(f.kv.store, r, reservation);
  expect_error<std::logic_error>(
      [&] { plan_kv_device_restores(f.kv.table, f.space, 257, true, true, reservation, r); },
      "KV activation frontier exceeds address membership");
  ++f.page(0).content_version;  // the Host copy is stale
  expect_error<std::logic_error>(
      [&] { plan_kv_device_restores(f.kv.table, f.space, 64, true, true, reservation, r); },
      "logical KV Device restore is not reservable");
  --f.page(0).content_version;
  expect_error<std::logic_error>(
      [&] { plan_kv_device_restores(f.kv.table, f.space, 64, true, false, reservation, r); },
      "checkpoint KV page has no restorable replica");
  r.rows.push_back(KvRestoreRow{});
  expect_error<std::logic_error>([&] { count_kv_restore_operations(r, f.kv.pool.cache); },
                                 "KV restore observation is not row aligned");
  r.rows.clear();
}

// Issuing that stops part-way, its first run's copy enqueued when the
// second run's extent turns out stale: once the enqueued copy has run, the
// abort gives every pending Device page back, the pages stay Host-only with
// their Host copies, and a later restore brings their bytes back.
TEST_F(KvDeviceRestoresTest, AnIssueThatStopsPartWayIsAbortedWhole) {
  HostOnlyFixture f;
  const auto before = testing::snapshot(f.kv);
  PagedKVReservation reservation;
  KvDeviceRestores r;
  plan_kv_device_restores(f.kv.table, f.space, std::nullopt, true, true, reservation, r);
  ASSERT_EQ(r.rows.size(), 3u);  // runs [0, 1] and [3]
  const HostKvExtentHandle extent = r.rows[2].extent;
  ++r.rows[2].extent.generation;
  host::set_call_log_enabled(true);
  expect_error<std::invalid_argument>(
      [&] { issue_kv_device_restores(f.extents, f.arena, f.kv.pool.cache, r, nullptr); },
      "Host KV extent is stale");
  host::set_call_log_enabled(false);
  EXPECT_FALSE(host::call_log().empty());  // the first run's copies were enqueued
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  abort_kv_device_restores(f.kv.store, r, reservation);
  EXPECT_EQ(reservation.pages(), 3u);
  reservation = PagedKVReservation();
  EXPECT_EQ(testing::snapshot(f.kv), before);
  EXPECT_EQ(f.extents.descriptor(extent.slot).state, 2u);

  plan_kv_device_restores(f.kv.table, f.space, std::nullopt, true, true, reservation, r);
  issue_kv_device_restores(f.extents, f.arena, f.kv.pool.cache, r, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  publish_kv_device_restores(f.kv.store, r);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(f.page(i).device_present) << i;
}

// A failed Host-to-Device copy of a restore ends the process, at each copy
// of the restore's two extent runs (one per plane and head).
TEST_F(KvDeviceRestoresTest, ARestoreEndsTheProcessWhenACopyFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::uint32_t copies = 0;
  {
    HostOnlyFixture f;
    PagedKVReservation reservation;
    KvDeviceRestores r;
    plan_kv_device_restores(f.kv.table, f.space, std::nullopt, true, true, reservation, r);
    host::set_call_log_enabled(true);
    issue_kv_device_restores(f.extents, f.arena, f.kv.pool.cache, r, nullptr);
    host::set_call_log_enabled(false);
    for (const host::CallRecord& c : host::call_log()) copies += c.function == "cudaMemcpy2DAsync" ? 1 : 0;
    host::clear_call_log();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    publish_kv_device_restores(f.kv.store, r);
  }
  ASSERT_GE(copies, 2u);
  for (std::uint32_t nth = 1; nth <= copies; ++nth) {
    SCOPED_TRACE("copy " + std::to_string(nth));
    HostOnlyFixture f;
    PagedKVReservation reservation;
    KvDeviceRestores r;
    plan_kv_device_restores(f.kv.table, f.space, std::nullopt, true, true, reservation, r);
    EXPECT_DEATH(
        {
          host::inject_fault("cudaMemcpy2DAsync", static_cast<int>(nth), cudaErrorLaunchFailure);
          issue_kv_device_restores(f.extents, f.arena, f.kv.pool.cache, r, nullptr);
        },
        "CUDA_CHECK\\(.*cudaErrorLaunchFailure");
    abort_kv_device_restores(f.kv.store, r, reservation);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
