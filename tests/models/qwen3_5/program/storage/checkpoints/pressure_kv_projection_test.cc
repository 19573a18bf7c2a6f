#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host_kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace pressure_kv_projection_test {

using testing::expect_error;
using testing::ExtentFixture;

class PressureKvProjectionTest : public drelix::testing_support::HostRuntimeTest {};

// Gives pages [first, first + count) one Host extent beside their Device
// copies.
void replicate(ExtentFixture& f, std::uint32_t first, std::uint32_t count) {
  std::vector<LogicalKvPageHandle> list(f.members.begin() + first, f.members.begin() + first + count);
  auto reservation = f.extents.reserve(f.kv.store, list);
  ASSERT_TRUE(reservation);
  f.extents.publish_extent(*reservation);
}

constexpr PressureKvKind kEvict = PressureKvKind::EvictDevice;
constexpr PressureKvKind kMove = PressureKvKind::MoveToHost;
constexpr PressureKvKind kRelease = PressureKvKind::ReleaseHost;

std::vector<std::tuple<std::uint32_t, std::uint32_t, PressureKvKind>> runs(const KvPressureProjection& p) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, PressureKvKind>> out;
  for (const PressureKvAction& a : p.actions) out.emplace_back(a.first_page, a.page_count, a.kind);
  return out;
}

KvPressureProjection project(ExtentFixture& f, KvPressureRequest request, bool moves = true,
                             std::span<const PressureKvAction> existing = {},
                             const std::optional<KvSourceProtection>& source = std::nullopt) {
  return project_kv_pressure(f.kv.table, &f.extents, moves, f.space, request, existing, source);
}

TEST_F(PressureKvProjectionTest, ExistingActionsMustLieWithinTheRetainedTargetAndNotOverlap) {
  ExtentFixture f(8, 8);
  const PressureKvAction beyond[] = {{2, 2, kEvict}};
  expect_error<std::logic_error>(
      [&] {
        project(f, {3, 1, 0}, true, beyond);
      },
      "existing pressure KV action is outside the retained target");
  const PressureKvAction overlap[] = {{0, 2, kEvict}, {1, 1, kRelease}};
  expect_error<std::logic_error>(
      [&] {
        project(f, {std::nullopt, 1, 0}, true, overlap);
      },
      "existing pressure KV actions overlap");
}

TEST_F(PressureKvProjectionTest, DeviceReleasesTakeTheHighestRunsAndMovesComeOnlyWhenHostNeedsAreMet) {
  ExtentFixture f(10, 12);
  const std::uint64_t stride = f.layout.page_stride;
  replicate(f, 0, 10);
  // Ten pages whose Host copies hold their bytes: the three highest go.
  KvPressureProjection p = project(f, {std::nullopt, 3, 0});
  EXPECT_EQ(runs(p), (decltype(runs(p)){{7, 3, kEvict}}));
  EXPECT_EQ(p.device_pages_released, 3u);
  EXPECT_TRUE(p.transfers.empty());
  // A written page splits the run.
  f.page(6).writer = true;
  p = project(f, {std::nullopt, 5, 0});
  EXPECT_EQ(runs(p), (decltype(runs(p)){{7, 3, kEvict}, {4, 2, kEvict}}));
  f.page(6).writer = false;
  // A Host need of one byte releases one whole page's Host copy.
  p = project(f, {std::nullopt, 0, 1});
  EXPECT_EQ(runs(p), (decltype(runs(p)){{9, 1, kRelease}}));
  EXPECT_EQ(p.host_bytes_released, stride);
  EXPECT_EQ(p.host_bytes_still_needed, 0u);

  // Device-only pages move to Host, with one copy record.
  ExtentFixture g(6, 8);
  p = project(g, {std::nullopt, 2, 0});
  EXPECT_EQ(runs(p), (decltype(runs(p)){{4, 2, kMove}}));
  EXPECT_EQ(p.host_bytes_required, 2 * g.layout.page_stride);
  ASSERT_EQ(p.transfers.size(), 1u);
  EXPECT_EQ(p.transfers[0].direction, TransferDirection::DeviceToHost);
  EXPECT_EQ(p.transfers[0].resource_class, ContextResourceClass::MainKv);
  EXPECT_EQ(p.transfers[0].pages, 2u);
  // Not while a Host need stays uncovered, nor when moves are not allowed.
  EXPECT_TRUE(project(g, {std::nullopt, 2, 1}).actions.empty());
  EXPECT_EQ(project(g, {std::nullopt, 2, 1}).host_bytes_still_needed, 1u);
  EXPECT_TRUE(project(g, {std::nullopt, 2, 0}, false).actions.empty());
}

TEST_F(PressureKvProjectionTest, TheSourcesPagesKeepTheirDeviceCopiesButMayLoseTheirHostCopies) {
  ExtentFixture f(10, 12);
  replicate(f, 0, 10);
  const std::optional<KvSourceProtection> source = KvSourceProtection{&f.kv.table, f.space, 4};
  EXPECT_TRUE(is_source_protected_page(source, f.kv.table, 3, f.members[3]));
  EXPECT_FALSE(is_source_protected_page(source, f.kv.table, 4, f.members[4]));
  EXPECT_FALSE(is_source_protected_page(std::nullopt, f.kv.table, 0, f.members[0]));
  KvPressureProjection p = project(f, {std::nullopt, 10, 0}, true, {}, source);
  EXPECT_EQ(runs(p), (decltype(runs(p)){{4, 6, kEvict}}));
  p = project(f, {std::nullopt, 0, 10 * f.layout.page_stride}, true, {}, source);
  EXPECT_EQ(runs(p), (decltype(runs(p)){{0, 10, kRelease}}));

  const std::optional<KvAddressSpaceHandle> space = f.space;
  const auto applies = [&](std::vector<PressureKvAction> actions,
                           std::optional<std::uint32_t> retained = {}) {
    return kv_actions_apply(&f.kv.table, space, actions, retained, &f.extents, true, source);
  };
  EXPECT_TRUE(applies({}));
  EXPECT_FALSE(applies({{0, 0, kEvict}}));
  EXPECT_FALSE(applies({{3, 2, kEvict}}));  // page 3 is the source's
  EXPECT_TRUE(applies({{4, 2, kEvict}, {0, 4, kRelease}}));
  EXPECT_FALSE(applies({{4, 2, kEvict}, {5, 1, kRelease}}));  // page 5 twice
  EXPECT_FALSE(applies({{4, 2, kMove}}));                     // they have Host copies
  EXPECT_FALSE(applies({{6, 2, kEvict}}, 7));                 // beyond the retained pages
  EXPECT_FALSE(kv_actions_apply(&f.kv.table, std::nullopt, std::vector<PressureKvAction>{{4, 1, kEvict}},
                                std::nullopt, &f.extents, true, source));
}

// Beyond a page's copies, what holds it keeps it: a page a lease holds, a
// restore stages or nothing references keeps its Device copy (the run
// below it goes instead), and an active space gives up nothing, not even
// Host copies.
TEST_F(PressureKvProjectionTest, WhatHoldsAPageOrItsSpaceKeepsItsCopies) {
  ExtentFixture f(10, 12);
  replicate(f, 0, 10);
  const struct {
    const char* name;
    void (*hold)(LogicalKvPageSlot&, bool);
  } holds[] = {
      {"lease", [](LogicalKvPageSlot& s, bool on) { s.lease_held = on; }},
      {"staged restore", [](LogicalKvPageSlot& s, bool on) { s.staged_present = on; }},
      {"no reference", [](LogicalKvPageSlot& s, bool on) { s.reference_count += on ? -1 : 1; }},
  };
  ASSERT_EQ(f.page(9).reference_count, 1u);
  for (const auto& h : holds) {
    SCOPED_TRACE(h.name);
    h.hold(f.page(9), true);
    const KvPressureProjection p = project(f, {std::nullopt, 2, 0});
    EXPECT_EQ(runs(p), (decltype(runs(p)){{7, 2, kEvict}}));
    h.hold(f.page(9), false);
  }
  f.kv.table.slot_at(f.space.slot).active = true;
  const KvPressureProjection p = project(f, {std::nullopt, 2, 2 * f.layout.page_stride});
  EXPECT_TRUE(p.actions.empty());
  EXPECT_EQ(p.host_bytes_still_needed, 2 * f.layout.page_stride);
  f.kv.table.slot_at(f.space.slot).active = false;
}

// What a list asks of the extent store, and the fit it then has: the Host
// copies its releases give back make room for its moves.
TEST_F(PressureKvProjectionTest, HostReleasesMakeRoomForMovesInTheExtentStore) {
  ExtentFixture f(6, 4);
  replicate(f, 0, 4);  // the arena is full
  const PressureKvAction moves[] = {{4, 2, kMove}};
  HostKvPressure alone;
  collect_host_kv_pressure(f.kv.table, f.space, moves, alone);
  ASSERT_EQ(alone.requests.size(), 1u);
  EXPECT_EQ(alone.requests[0].pages, 2u);
  EXPECT_FALSE(f.extents.fits_after_page_release(alone.releases, {}, alone.requests));
  const PressureKvAction both[] = {{4, 2, kMove}, {0, 2, kRelease}};
  HostKvPressure with_release;
  collect_host_kv_pressure(f.kv.table, f.space, both, with_release);
  EXPECT_EQ(with_release.releases.size(), 2u);
  EXPECT_TRUE(f.extents.fits_after_page_release(with_release.releases, {}, with_release.requests));
  const PressureKvAction outside[] = {{5, 3, kRelease}};
  expect_error<std::logic_error>([&] { collect_host_kv_pressure(f.kv.table, f.space, outside, alone); },
                                 "materialization Host KV release region is invalid");
}

// Host copies go a run at a time: a written page splits the candidates,
// and a chosen run with one page whose Host copy the store cannot release
// (here one no longer consistent with its extent) is rejected whole, the
// scan going on below it.
TEST_F(PressureKvProjectionTest, AHostCopyRunWithOneFailingPageIsRejectedWhole) {
  ExtentFixture f(10, 12);
  const std::uint64_t stride = f.layout.page_stride;
  replicate(f, 0, 10);
  f.page(6).writer = true;  // candidates [0, 6) and [7, 10)
  struct Case {
    const char* name;
    std::uint32_t failing;  // page whose Host copy fails the store's test
    std::uint64_t pages;    // Host pages wanted
    std::vector<std::tuple<std::uint32_t, std::uint32_t, PressureKvKind>> runs;
    std::uint64_t still_needed;  // pages
  };
  const std::vector<Case> cases = {
      {"both runs pass", 2, 5, {{7, 3, kRelease}, {4, 2, kRelease}}, 0},
      {"the lower run's chosen pages hold the failing one", 4, 5, {{7, 3, kRelease}}, 2},
      {"the top run fails, the one below serves", 8, 3, {{3, 3, kRelease}}, 0},
      {"the top run fails and the lower one is too short", 9, 8, {{0, 6, kRelease}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t ordinal = f.page(c.failing).host_replica.page_ordinal;
    f.page(c.failing).host_replica.page_ordinal = 1000;
    const KvPressureProjection p = project(f, {std::nullopt, 0, c.pages * stride});
    f.page(c.failing).host_replica.page_ordinal = ordinal;
    EXPECT_EQ(runs(p), c.runs);
    EXPECT_EQ(p.host_bytes_still_needed, c.still_needed * stride);
    EXPECT_EQ(p.host_bytes_released, (c.pages - c.still_needed) * stride);
  }
}

}  // namespace pressure_kv_projection_test
}  // namespace
}  // namespace drelix::models::qwen3_5
