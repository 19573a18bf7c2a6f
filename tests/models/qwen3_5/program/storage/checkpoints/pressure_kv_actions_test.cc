#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "host_kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::ExtentFixture;

class PressureKvActionsTest : public drelix::testing_support::HostRuntimeTest {};

// Gives pages [first, first + count) of the fixture's space one shared Host
// extent (their Device copies stay).
void replicate(ExtentFixture& f, std::uint32_t first, std::uint32_t count) {
  std::vector<LogicalKvPageHandle> list(f.members.begin() + first, f.members.begin() + first + count);
  auto reservation = f.extents.reserve(f.kv.store, list);
  ASSERT_TRUE(reservation);
  f.extents.publish_extent(*reservation);
}

std::uint32_t reserved_extents(const HostKvExtentStore& extents) {
  std::uint32_t n = 0;
  for (std::uint32_t d = 0; d < extents.capacity(); ++d) n += extents.descriptor(d).state == 1 ? 1 : 0;
  return n;
}

std::vector<PressureKvTransfer> built(ExtentFixture& f, const PressureKvAction& action) {
  std::vector<PressureKvTransfer> out;
  build_pressure_kv_transfers(f.kv.table, f.space, std::span(&action, 1), out);
  return out;
}

// Each kind's effect after prepare and commit, and that an abort after the
// prepare gives every pending Host page back and keeps every Device page.
TEST_F(PressureKvActionsTest, EachKindPreparesCommitsAndAbortsCleanly) {
  struct Case {
    PressureKvKind kind;
    bool host_before;
    bool device_after;
    bool host_after;
  };
  const Case cases[] = {
      {PressureKvKind::EvictDevice, true, false, true},
      {PressureKvKind::MoveToHost, false, false, true},
      {PressureKvKind::ReleaseHost, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    for (const bool commit : {true, false}) {
      ExtentFixture f(3, 4);
      if (c.host_before) replicate(f, 0, 3);
      const std::uint64_t stride = f.layout.page_stride;
      const std::uint64_t used = f.arena.used_bytes();
      const std::uint32_t live = f.kv.pool.cache.live_pages();
      const std::uint32_t free_descriptors = f.extents.free_descriptor_count();
      const PressureKvAction action{1, 2, c.kind};
      std::vector<PressureKvTransfer> records = built(f, action);
      prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, action, records[0], nullptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      // Nothing the planner counted on has changed yet but the reservation.
      EXPECT_EQ(f.kv.pool.cache.live_pages(), live);
      EXPECT_EQ(records[0].holds_reservation(), c.kind == PressureKvKind::MoveToHost);
      if (c.kind == PressureKvKind::MoveToHost) {
        EXPECT_EQ(f.page(1).pin_count, 1u);
      }
      if (!commit) {
        records.clear();
        EXPECT_EQ(f.arena.used_bytes(), used);
        EXPECT_EQ(f.extents.free_descriptor_count(), free_descriptors);
        EXPECT_EQ(reserved_extents(f.extents), 0u);
        for (std::uint32_t i = 0; i < 3; ++i) {
          EXPECT_TRUE(f.page(i).device_present);
          EXPECT_EQ(f.page(i).host_present, c.host_before);
          EXPECT_EQ(f.page(i).pin_count, 0u);
        }
        continue;
      }
      commit_pressure_kv_action(f.kv.store, &f.extents, action, records[0]);
      for (std::uint32_t i = 1; i < 3; ++i) {
        EXPECT_EQ(f.page(i).device_present, c.device_after) << i;
        EXPECT_EQ(f.page(i).host_present, c.host_after) << i;
        EXPECT_EQ(f.page(i).pin_count, 0u);
      }
      EXPECT_TRUE(f.page(0).device_present);
      EXPECT_EQ(f.page(0).host_present, c.host_before);
      EXPECT_EQ(f.kv.pool.cache.live_pages(), c.device_after ? live : live - 2);
      const std::uint64_t expected = c.kind == PressureKvKind::MoveToHost    ? used + 2 * stride
                                     : c.kind == PressureKvKind::ReleaseHost ? used - 2 * stride
                                                                             : used;
      EXPECT_EQ(f.arena.used_bytes(), expected);
      EXPECT_EQ(reserved_extents(f.extents), 0u);
    }
  }
}

// Host copies released early, out of one multi-page extent: the bytes
// reported (what planning counts, one page stride per page) are the bytes the
// arena gets back, and the later commit does nothing more.
TEST_F(PressureKvActionsTest, ReleasingPartOfASharedExtentFreesWhatWasPlanned) {
  ExtentFixture f(4, 4);
  replicate(f, 0, 4);
  const std::uint64_t used = f.arena.used_bytes();
  const PressureKvAction action{1, 2, PressureKvKind::ReleaseHost};
  std::vector<PressureKvTransfer> records = built(f, action);
  const std::uint64_t planned =
      release_pressure_host_duplicates(f.kv.table, &f.extents, f.space, action, records[0]);
  EXPECT_EQ(planned, 2 * f.layout.page_stride);
  EXPECT_EQ(used - f.arena.used_bytes(), planned);
  EXPECT_TRUE(records[0].host_released());
  prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, action, records[0], nullptr);
  commit_pressure_kv_action(f.kv.store, &f.extents, action, records[0]);
  EXPECT_EQ(used - f.arena.used_bytes(), planned);
  EXPECT_TRUE(f.page(0).host_present);
  EXPECT_TRUE(f.page(3).host_present);
  EXPECT_FALSE(f.page(1).host_present);
}

// A Host move acts on every page of the space no active lane reads, by runs:
// runs of pages with a current Host copy are evicted, the rest are copied; a
// page another cached space shares moves too (for both), unless the
// materialization it makes room for reuses that page from its source.
TEST_F(PressureKvActionsTest, AHostMoveActsOnTheSpacesPagesByRunsAndLeavesTheSourcesPages) {
  ExtentFixture f(4, 4);
  const KvAddressSpaceHandle other = testing::share_prefix(f.kv, f.space, 1, 64);  // page 0 is shared
  replicate(f, 1, 1);
  // A sized move gives up the Device copies that need no copy first, below
  // the pages that would need one.
  const struct {
    std::optional<KvSourceProtection> source;
    std::uint32_t max_pages;
    std::vector<PressureKvAction> actions;
  } cases[] = {
      {std::nullopt,
       UINT32_MAX,
       {{0, 1, PressureKvKind::MoveToHost},
        {1, 1, PressureKvKind::EvictDevice},
        {2, 2, PressureKvKind::MoveToHost}}},
      {KvSourceProtection{&f.kv.table, other, 1},
       UINT32_MAX,
       {{1, 1, PressureKvKind::EvictDevice}, {2, 2, PressureKvKind::MoveToHost}}},
      {std::nullopt, 1, {{1, 1, PressureKvKind::EvictDevice}}},
      {std::nullopt, 2, {{1, 1, PressureKvKind::EvictDevice}, {3, 1, PressureKvKind::MoveToHost}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.source ? "the shared page is the source's" : "no source") << ", "
                                      << k.max_pages << " pages");
    std::uint64_t bytes = 0;
    const std::vector<PressureKvAction> actions =
        plan_kv_host_move_actions(f.kv.table, f.extents, f.space, bytes, UINT32_MAX, k.max_pages, k.source);
    ASSERT_EQ(actions.size(), k.actions.size());
    std::uint64_t copied = 0;
    for (std::size_t a = 0; a < actions.size(); ++a) {
      EXPECT_EQ(actions[a].first_page, k.actions[a].first_page);
      EXPECT_EQ(actions[a].page_count, k.actions[a].page_count);
      EXPECT_EQ(actions[a].kind, k.actions[a].kind);
      if (actions[a].kind == PressureKvKind::MoveToHost) copied += actions[a].page_count;
    }
    EXPECT_EQ(bytes, copied * f.layout.page_stride);
  }
  std::uint64_t bytes = 0;
  EXPECT_TRUE(plan_kv_host_move_actions(f.kv.table, f.extents, KvAddressSpaceHandle{}, bytes).empty());
}

// Releasing Host copies acts on the pages that keep their Device copy, a
// page a running lane also maps included, by runs; the bytes planned (one
// page stride per page) are the bytes the arena gets back, also out of a
// multi-page extent.
TEST_F(PressureKvActionsTest, AHostReleaseActsOnTheSpacesReplicasByRuns) {
  ExtentFixture f(4, 4);
  const KvAddressSpaceHandle lane = testing::share_prefix(f.kv, f.space, 1, 64);  // page 0 is shared
  activate_kv_address_space(f.kv.table, lane, 4, 1, nullptr);
  ASSERT_EQ(f.page(0).active_reference_count, 1u);
  replicate(f, 0, 3);
  std::uint64_t bytes = 0;
  const std::vector<PressureKvAction> actions =
      plan_kv_host_release_actions(f.kv.table, f.extents, f.space, bytes);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].first_page, 0u);
  EXPECT_EQ(actions[0].page_count, 3u);
  EXPECT_EQ(actions[0].kind, PressureKvKind::ReleaseHost);
  EXPECT_EQ(bytes, 3 * f.layout.page_stride);
  // Sized by bytes: what the space's copies leave uncovered stays wanted
  // (for the owner's other plane); a part of a page takes the whole page.
  for (const auto& [asked, pages, left] : {std::tuple{5 * f.layout.page_stride, 3u, 2 * f.layout.page_stride},
                                           std::tuple{f.layout.page_stride + 1, 2u, std::uint64_t{0}}}) {
    std::uint64_t wanted = asked;
    std::uint64_t released = 0;
    const std::vector<PressureKvAction> sized =
        plan_kv_host_release_bytes(f.kv.table, f.extents, f.space, wanted, released);
    EXPECT_EQ(pressure_action_pages(sized), pages);
    EXPECT_EQ(released, pages * f.layout.page_stride);
    EXPECT_EQ(wanted, left);
  }
  const std::uint64_t used = f.arena.used_bytes();
  std::vector<PressureKvTransfer> records = built(f, actions[0]);
  release_pressure_host_duplicates(f.kv.table, &f.extents, f.space, actions[0], records[0]);
  prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, actions[0], records[0], nullptr);
  commit_pressure_kv_action(f.kv.store, &f.extents, actions[0], records[0]);
  EXPECT_EQ(used - f.arena.used_bytes(), bytes);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(f.page(i).host_present);
    EXPECT_TRUE(f.page(i).device_present);
  }
  EXPECT_TRUE(plan_kv_host_release_actions(f.kv.table, f.extents, f.space, bytes).empty());
  EXPECT_EQ(bytes, 0u);
}

TEST_F(PressureKvActionsTest, RefusesActionsThePagesNoLongerAllow) {
  ExtentFixture f(3, 4);
  // Build-time range checks.
  const struct {
    PressureKvAction action;
    const char* message;
  } ranges[] = {
      {{0, 0, PressureKvKind::MoveToHost}, "pressure KV action range is invalid"},
      {{3, 1, PressureKvKind::MoveToHost}, "pressure KV action range is invalid"},
      {{1, 3, PressureKvKind::MoveToHost}, "pressure KV action range is invalid"},
      {{0, 1, PressureKvKind::None}, "pressure KV action has no operation kind"},
  };
  for (const auto& r : ranges) {
    expect_error<std::logic_error>([&] { built(f, r.action); }, r.message);
  }
  EXPECT_EQ(built(f, {2, 1, PressureKvKind::MoveToHost}).size(), 1u);
  std::vector<PressureKvTransfer> none;
  expect_error<std::logic_error>(
      [&] {
        const PressureKvAction a{0, 1, PressureKvKind::MoveToHost};
        build_pressure_kv_transfers(f.kv.table, std::nullopt, std::span(&a, 1), none);
      },
      "pressure KV action has no typed address space");

  // Prepare-time page checks: page 0 has a Host copy, pages 1 and 2 do not.
  replicate(f, 0, 1);
  const struct {
    PressureKvAction action;
  } stale[] = {
      {{0, 1, PressureKvKind::MoveToHost}},   // already on Host
      {{1, 1, PressureKvKind::EvictDevice}},  // no Host copy holds the bytes
      {{1, 1, PressureKvKind::ReleaseHost}},  // no Host copy to release
  };
  const auto before = testing::snapshot(f.kv);
  const std::uint64_t used = f.arena.used_bytes();
  for (const auto& s : stale) {
    std::vector<PressureKvTransfer> records = built(f, s.action);
    expect_error<std::logic_error>(
        [&] { prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, s.action, records[0], nullptr); },
        "pressure KV replica changed before transfer");
  }
  // A page an active lane reads, or a pinned one, is not evicted.
  f.page(0).active_reference_count = 1;
  f.page(0).reference_count += 1;
  {
    const PressureKvAction a{0, 1, PressureKvKind::EvictDevice};
    std::vector<PressureKvTransfer> records = built(f, a);
    expect_error<std::logic_error>(
        [&] { prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, a, records[0], nullptr); },
        "pressure KV replica changed before transfer");
  }
  f.page(0).active_reference_count = 0;
  f.page(0).reference_count -= 1;
  EXPECT_EQ(testing::snapshot(f.kv), before);
  EXPECT_EQ(f.arena.used_bytes(), used);
  // A move the Host arena cannot hold reserves nothing.
  {
    ExtentFixture small(3, 1);
    const PressureKvAction a{0, 2, PressureKvKind::MoveToHost};
    std::vector<PressureKvTransfer> records = built(small, a);
    EXPECT_THROW(
        prepare_pressure_kv_transfer(small.kv.table, &small.extents, small.space, a, records[0], nullptr),
        std::bad_alloc);
    EXPECT_EQ(small.arena.used_bytes(), 0u);
    EXPECT_EQ(small.page(0).pin_count, 0u);
    expect_error<std::logic_error>(
        [&] { prepare_pressure_kv_transfer(small.kv.table, nullptr, small.space, a, records[0], nullptr); },
        "Host KV extent store is unavailable");
  }
}

// A Host move whose copy the runtime refuses part-way takes the CUDA
// failure path: the process ends at that copy, before the extent is
// published or any page gives up its Device copy, so no Host copy is left
// with part of its bytes. Each copy of the move (one per plane) fails in
// turn; without a fault the same move commits.
TEST_F(PressureKvActionsTest, AMoveEndsTheProcessWhenACopyFailsPartWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PressureKvAction action{0, 3, PressureKvKind::MoveToHost};
  std::vector<PressureKvTransfer> records;
  const auto prepare = [&](ExtentFixture& f) {
    records = built(f, action);
    prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, action, records[0], nullptr);
  };
  std::uint32_t copies = 0;
  {
    ExtentFixture f(3, 4);
    host::set_call_log_enabled(true);
    prepare(f);
    host::set_call_log_enabled(false);
    for (const host::CallRecord& r : host::call_log()) copies += r.function == "cudaMemcpy2DAsync" ? 1 : 0;
    host::clear_call_log();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    commit_pressure_kv_action(f.kv.store, &f.extents, action, records[0]);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(f.page(i).device_present) << i;
      EXPECT_TRUE(f.page(i).host_present) << i;
    }
  }
  ASSERT_GE(copies, 2u);
  for (std::uint32_t nth = 1; nth <= copies; ++nth) {
    SCOPED_TRACE("copy " + std::to_string(nth));
    ExtentFixture f(3, 4);
    EXPECT_DEATH(
        {
          host::inject_fault("cudaMemcpy2DAsync", static_cast<int>(nth), cudaErrorLaunchFailure);
          prepare(f);
        },
        "paged_kv_cache_copies\\.cc:[0-9]+: CUDA_CHECK\\(cudaMemcpy2DAsync\\(.*cudaErrorLaunchFailure");
  }
}

// Random transactions of actions over one cached space: each prepares all
// its actions, then commits them all or aborts (a refused prepare aborts);
// restores bring Host-only pages back now and then. After every step no page
// has lost its bytes, nothing stays pinned or reserved, and the Device pages
// and arena bytes recount from the pages.
TEST_F(PressureKvActionsTest, RandomTransactionsKeepBothCopiesConsistent) {
  constexpr std::uint32_t kPages = 5;
  ExtentFixture f(kPages, 6);
  const std::uint32_t other_live = f.kv.pool.cache.live_pages() - kPages;
  std::mt19937 rng(20261217);
  std::uint32_t commits = 0;
  std::uint32_t aborts = 0;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    if (rng() % 8 == 0) {
      f.restore_all();
    } else {
      // Up to three actions on disjoint ranges.
      std::vector<PressureKvAction> actions;
      std::uint32_t at = rng() % kPages;
      while (actions.size() < 3 && at < kPages) {
        const std::uint32_t count = 1 + rng() % (kPages - at);
        actions.push_back({at, count, static_cast<PressureKvKind>(1 + rng() % 3)});
        at += count + rng() % 2;
      }
      std::vector<PressureKvTransfer> records;
      build_pressure_kv_transfers(f.kv.table, f.space, actions, records);
      bool prepared = true;
      try {
        for (std::size_t k = 0; k < actions.size(); ++k)
          prepare_pressure_kv_transfer(f.kv.table, &f.extents, f.space, actions[k], records[k], nullptr);
      } catch (const std::exception&) {
        prepared = false;
      }
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      if (prepared && rng() % 4 != 0) {
        for (std::size_t k = 0; k < actions.size(); ++k)
          commit_pressure_kv_action(f.kv.store, &f.extents, actions[k], records[k]);
        ++commits;
      } else {
        ++aborts;
      }
    }
    std::uint32_t device = 0;
    std::uint32_t host = 0;
    for (std::uint32_t i = 0; i < kPages; ++i) {
      ASSERT_TRUE(f.page(i).device_present || f.page(i).host_present) << i;
      ASSERT_EQ(f.page(i).pin_count, 0u) << i;
      device += f.page(i).device_present ? 1 : 0;
      host += f.page(i).host_present ? 1 : 0;
    }
    ASSERT_EQ(f.kv.pool.cache.live_pages(), other_live + device);
    ASSERT_EQ(f.arena.used_bytes(), host * f.layout.page_stride);
    ASSERT_EQ(reserved_extents(f.extents), 0u);
  }
  // The run exercised both ends of a transaction.
  EXPECT_GT(commits, 20u);
  EXPECT_GT(aborts, 20u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
