#include "models/qwen3_5/program/kv_address_spaces.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::share_prefix;
using testing::snapshot;

class KvAddressSpacesTest : public drelix::testing_support::HostRuntimeTest {};

TEST_F(KvAddressSpacesTest, GeometryIsChecked) {
  KvFixture f;
  expect_error<std::invalid_argument>([&] { KvAddressSpaceTable(f.store, f.tables, 3, 2); },
                                      "KV address-space geometry is invalid");
  expect_error<std::invalid_argument>([&] { KvAddressSpaceTable(f.store, f.tables, 0, 2); },
                                      "KV address-space geometry is invalid");
}

TEST_F(KvAddressSpacesTest, MappingPublishesPagesAndStopsAtTheEntitlement) {
  KvFixture f;
  const auto space = activate_kv_address_space_unreserved(f.table, 2, 1, nullptr);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->slot, 0u);
  EXPECT_TRUE(f.table.activity(*space));
  EXPECT_EQ(f.table.entitlement(space->slot), 2u);

  const auto before = snapshot(f);
  map_kv_coverage(f.table, *space, 0, nullptr);
  EXPECT_EQ(snapshot(f), before);

  map_kv_coverage(f.table, *space, 65, nullptr);
  EXPECT_EQ(f.table.mapped_pages(*space), 2u);
  EXPECT_EQ(f.table.entitlement(space->slot), 2u);
  const auto row = f.device_row(1);
  EXPECT_EQ(row[0], f.store.device_page(f.table.page_at(*space, 0)).index());
  EXPECT_EQ(row[1], f.store.device_page(f.table.page_at(*space, 1)).index());
  for (std::uint32_t i = 0; i < 2; ++i) {
    const LogicalKvPageHandle page = f.table.page_at(*space, i);
    EXPECT_TRUE(f.table.is_page_active(page));
    EXPECT_TRUE(f.store.writer(page));
  }
  const auto mapped = snapshot(f);
  map_kv_coverage(f.table, *space, 64, nullptr);  // fewer tokens than mapped
  EXPECT_EQ(snapshot(f), mapped);
  expect_error<std::invalid_argument>(
      [&] { map_kv_coverage(f.table, *space, 129, nullptr); },
      "KV coverage exceeds active entitlement: tokens=129 required_pages=3 mapped_pages=2 reserved_pages=0 "
      "entitlement=2");
  expect_error<std::out_of_range>([&] { f.table.page_at(*space, 2); },
                                  "KV logical page is outside the address space");
  EXPECT_EQ(snapshot(f), mapped);
}

TEST_F(KvAddressSpacesTest, FailedPublicationHandsNewPagesBack) {
  KvFixture f;
  const auto space = *activate_kv_address_space_unreserved(f.table, 3, 0, nullptr);
  map_kv_coverage(f.table, space, 64, nullptr);
  // The row was unbound behind the table's back: publication refuses it.
  f.table.slot_at(space.slot).execution_row.release();
  const std::uint32_t live = f.pool.cache.live_pages();
  EXPECT_THROW(map_kv_coverage(f.table, space, 192, nullptr), std::invalid_argument);
  EXPECT_EQ(f.table.mapped_pages(space), 1u);
  EXPECT_EQ(f.table.entitlement(space.slot), 3u);
  EXPECT_EQ(f.pool.cache.live_pages(), live);
  EXPECT_EQ(f.store.free_count(), f.store.capacity() - 1);
  EXPECT_TRUE(f.table.membership(space.slot)[1].empty());
  EXPECT_TRUE(f.table.membership(space.slot)[2].empty());
}

TEST_F(KvAddressSpacesTest, CommitRaisesCoverageMonotonically) {
  KvFixture f;
  const auto space = *activate_kv_address_space_unreserved(f.table, 3, 0, nullptr);
  map_kv_coverage(f.table, space, 192, nullptr);
  EXPECT_EQ(f.table.commit_frontier(space, 100), 2u);
  auto coverage = [&](std::uint32_t i) { return f.store.committed_coverage(f.table.page_at(space, i)); };
  EXPECT_EQ(coverage(0), 64u);
  EXPECT_EQ(coverage(1), 36u);
  const auto committed = snapshot(f);
  EXPECT_EQ(f.table.commit_frontier(space, 100), 2u);
  EXPECT_EQ(snapshot(f), committed);
  expect_error<std::invalid_argument>([&] { f.table.commit_frontier(space, 99); },
                                      "KV committed frontier is invalid");
  expect_error<std::invalid_argument>([&] { f.table.commit_frontier(space, 193); },
                                      "KV committed frontier is invalid");
  // A page that lost its writer cannot take more coverage; nothing moves.
  f.store.set_writer(f.table.page_at(space, 2), false);
  const auto unwritable = snapshot(f);
  expect_error<std::invalid_argument>([&] { f.table.commit_frontier(space, 130); },
                                      "logical KV committed coverage is not monotonic");
  EXPECT_EQ(snapshot(f), unwritable);
  f.store.set_writer(f.table.page_at(space, 2), true);
  EXPECT_EQ(f.table.commit_frontier(space, 130), 3u);
  EXPECT_EQ(coverage(0), 64u);
  EXPECT_EQ(coverage(1), 64u);
  EXPECT_EQ(coverage(2), 2u);
}

TEST_F(KvAddressSpacesTest, ReleaseNeedsDeactivationAndStalesTheHandle) {
  KvFixture f;
  const auto space = *activate_kv_address_space_unreserved(f.table, 2, 0, nullptr);
  map_kv_coverage(f.table, space, 70, nullptr);
  f.table.commit_frontier(space, 70);
  EXPECT_FALSE(f.table.release(space));
  f.table.deactivate(space);
  EXPECT_FALSE(f.table.activity(space));
  EXPECT_EQ(f.pool.cache.reserved_pages(), 0u);
  const LogicalKvPageHandle first = f.table.page_at(space, 0);
  EXPECT_FALSE(f.store.writer(first));
  EXPECT_TRUE(f.table.release(space));
  EXPECT_FALSE(f.store.is_live(first));
  EXPECT_EQ(f.pool.cache.live_pages(), 0u);
  EXPECT_EQ(f.store.free_count(), f.store.capacity());

  const std::vector<std::function<void()>> uses = {
      [&] { f.table.mapped_pages(space); },
      [&] { f.table.page_at(space, 0); },
      [&] { f.table.commit_frontier(space, 0); },
      [&] { f.table.deactivate(space); },
      [&] { f.table.reserve_activation(space, 1, 0, std::nullopt); },
      [&] { map_kv_coverage(f.table, space, 1, nullptr); },
      [&] { activate_kv_address_space(f.table, space, 1, 0, nullptr); },
  };
  const auto before = snapshot(f);
  for (const auto& use : uses) expect_error<std::invalid_argument>(use, "KV address-space handle is stale");
  EXPECT_FALSE(f.table.release(space));
  EXPECT_FALSE(f.table.activity(space));
  EXPECT_EQ(snapshot(f), before);
  const auto next = *activate_kv_address_space_unreserved(f.table, 1, 0, nullptr);
  EXPECT_EQ(next.slot, space.slot);
  EXPECT_EQ(next.generation, 2u);
}

TEST_F(KvAddressSpacesTest, GenerationWrapsToOne) {
  KvFixture f;
  const auto space = *activate_kv_address_space_unreserved(f.table, 1, 0, nullptr);
  f.table.deactivate(space);
  f.table.slot_at(space.slot).generation = 0xFFFFFFFFu;
  EXPECT_TRUE(f.table.release(KvAddressSpaceHandle{&f.table, space.slot, 0xFFFFFFFFu}));
  const auto next = *activate_kv_address_space_unreserved(f.table, 1, 0, nullptr);
  EXPECT_EQ(next.slot, space.slot);
  EXPECT_EQ(next.generation, 1u);
}

TEST_F(KvAddressSpacesTest, ReactivationTakesSolePagesForWritingAndSharesTheRest) {
  KvFixture f;
  const auto a = *activate_kv_address_space_unreserved(f.table, 3, 0, nullptr);
  map_kv_coverage(f.table, a, 130, nullptr);
  f.table.commit_frontier(a, 130);
  f.table.deactivate(a);
  const auto b = share_prefix(f, a, 2, 128);

  // b shares pages 0 and 1 with a; only a owns page 2.
  KvActivationReservation x = f.table.reserve_activation(a, 4, 2, std::nullopt);
  EXPECT_EQ(x.reservation.pages(), 1u);
  f.table.activate(x, nullptr);
  EXPECT_EQ(x.table, nullptr);
  EXPECT_FALSE(f.store.writer(f.table.page_at(a, 0)));
  EXPECT_TRUE(f.store.writer(f.table.page_at(a, 2)));
  EXPECT_EQ(f.device_row(2)[2], f.store.device_page(f.table.page_at(a, 2)).index());
  EXPECT_FALSE(f.table.is_activatable(a));
  EXPECT_TRUE(f.table.is_activatable(b));
  f.table.deactivate(a);
  EXPECT_TRUE(f.table.release(a));
  EXPECT_EQ(f.store.reference_count(f.table.page_at(b, 0)), 1u);
}

TEST_F(KvAddressSpacesTest, ActivationRefusalsLeaveTheReservationUnconsumed) {
  KvFixture f;
  const auto a = *activate_kv_address_space_unreserved(f.table, 2, 0, nullptr);
  map_kv_coverage(f.table, a, 128, nullptr);
  f.table.commit_frontier(a, 128);
  f.table.deactivate(a);
  const auto b = share_prefix(f, a, 2, 128);
  KvActivationReservation x = f.table.reserve_activation(b, 2, 1, 128u);
  EXPECT_EQ(x.reservation.pages(), 0u);
  // The shared page lost its Device replica (given up under pressure).
  LogicalKvPageSlot& page = f.store.slot(f.table.page_at(a, 1));
  PagedKVPageHandle kept = std::move(page.device_page);
  page.device_present = false;
  const auto before = snapshot(f);
  expect_error<std::logic_error>([&] { f.table.activate(x, nullptr); },
                                 "KV activation has an unavailable Device page");
  EXPECT_EQ(snapshot(f), before);
  EXPECT_EQ(x.table, &f.table);
  EXPECT_TRUE(x.row_present);
  page.device_page = std::move(kept);
  page.device_present = true;
  f.table.activate(x, nullptr);
  EXPECT_TRUE(f.table.activity(b));
}

TEST_F(KvAddressSpacesTest, ReservationAndActivationChecks) {
  KvFixture f;
  const auto a = *activate_kv_address_space_unreserved(f.table, 2, 0, nullptr);
  map_kv_coverage(f.table, a, 64, nullptr);
  f.table.commit_frontier(a, 64);
  struct Case {
    const char* name;
    std::uint32_t entitlement;
    std::optional<std::uint32_t> frontier;
    bool active;
  };
  const Case refusals[] = {{"active", 2, std::nullopt, true},
                           {"zero", 0, std::nullopt, false},
                           {"above pages per space", 5, std::nullopt, false},
                           {"frontier beyond commit", 2, 65u, false}};
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    if (f.table.activity(a) != c.active) {
      if (c.active) {
        activate_kv_address_space(f.table, a, 2, 0, nullptr);
      } else {
        f.table.deactivate(a);
      }
    }
    const auto before = snapshot(f);
    expect_error<std::logic_error>([&] { f.table.reserve_activation(a, c.entitlement, 1, c.frontier); },
                                   "KV address space is not reservable for activation");
    EXPECT_EQ(snapshot(f), before);
  }
  expect_error<std::logic_error>([&] { activate_kv_address_space(f.table, a, 0, 0, nullptr); },
                                 "KV address space is not activatable");
  KvActivationReservation x = f.table.reserve_activation(a, 2, 1, std::nullopt);
  KvFixture other;
  expect_error<std::logic_error>([&] { other.table.activate(x, nullptr); },
                                 "KV activation reservation belongs to another store");
  x.entitlement = 3;
  expect_error<std::logic_error>([&] { f.table.activate(x, nullptr); },
                                 "KV activation capacity reservation changed");
  x.entitlement = 2;
  x.frontier = 10u;
  expect_error<std::logic_error>([&] { f.table.activate(x, nullptr); },
                                 "KV activation destination changed after reservation");
  x.frontier.reset();
  f.table.activate(x, nullptr);
  EXPECT_TRUE(f.table.activity(a));
  // Dropping an unconsumed reservation gives its pages back.
  f.table.deactivate(a);
  {
    KvActivationReservation dropped = f.table.reserve_activation(a, 4, 2, std::nullopt);
    EXPECT_EQ(f.pool.cache.reserved_pages(), 3u);
  }
  EXPECT_EQ(f.pool.cache.reserved_pages(), 0u);
  expect_error<std::logic_error>([&] { f.table.activate(x, nullptr); },
                                 "KV activation reservation belongs to another store");
}

TEST_F(KvAddressSpacesTest, ProtectionIsTheLargestAnySpaceAsks) {
  KvFixture f;
  const auto a = *activate_kv_address_space_unreserved(f.table, 2, 0, nullptr);
  map_kv_coverage(f.table, a, 128, nullptr);
  f.table.commit_frontier(a, 128);
  f.table.deactivate(a);
  const auto b = share_prefix(f, a, 2, 128);
  f.table.slot_at(a.slot).protected_tokens = 70;
  f.table.slot_at(b.slot).protected_tokens = 10;
  f.table.refresh_protection();
  const LogicalKvPageHandle first = f.table.page_at(b, 0);
  EXPECT_EQ(f.store.slot(first).protection, 64u);
  EXPECT_EQ(f.store.slot(f.table.page_at(b, 1)).protection, 6u);
  EXPECT_TRUE(f.table.release(a));
  EXPECT_EQ(f.store.slot(first).protection, 10u);
  EXPECT_EQ(f.store.slot(f.table.page_at(b, 1)).protection, 0u);
}

TEST_F(KvAddressSpacesTest, UnreservedActivationGivesUpWhenItCannot) {
  KvFixture f(8, 4, 1);
  const auto before = snapshot(f);
  EXPECT_FALSE(activate_kv_address_space_unreserved(f.table, 0, 0, nullptr));
  EXPECT_FALSE(activate_kv_address_space_unreserved(f.table, 5, 0, nullptr));
  EXPECT_EQ(snapshot(f), before);
  // The cache cannot reserve: the new space is released before the error.
  EXPECT_THROW(activate_kv_address_space_unreserved(f.table, 4, 7, nullptr), std::out_of_range);
  EXPECT_EQ(f.table.free_count(), 1u);
  ASSERT_TRUE(activate_kv_address_space_unreserved(f.table, 4, 0, nullptr));
  EXPECT_FALSE(activate_kv_address_space_unreserved(f.table, 1, 0, nullptr));
}

TEST_F(KvAddressSpacesTest, PinnedSourceReleaseUnpinsOnce) {
  KvFixture f;
  const auto a = *activate_kv_address_space_unreserved(f.table, 3, 0, nullptr);
  map_kv_coverage(f.table, a, 192, nullptr);
  f.table.commit_frontier(a, 192);
  f.table.deactivate(a);
  for (std::uint32_t i = 0; i < 3; ++i) ++f.store.slot(f.table.page_at(a, i)).pin_count;
  KvPinnedSource source;
  source.table = &f.table;
  source.space = a;
  source.pinned_tokens = 100;
  source.excluded_page = 1;
  f.table.release_pinned_source_except(source);
  EXPECT_EQ(source.table, nullptr);
  EXPECT_EQ(f.store.pin_count(f.table.page_at(a, 0)), 0u);
  EXPECT_EQ(f.store.pin_count(f.table.page_at(a, 1)), 1u);
  EXPECT_EQ(f.store.pin_count(f.table.page_at(a, 2)), 1u);
  KvPinnedSource again;
  again.table = &f.table;
  again.space = a;
  again.pinned_tokens = 192;
  f.table.release_pinned_source(again);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.store.pin_count(f.table.page_at(a, i)), 0u);
}

// Random activations, mappings, commits, deactivations and releases; the
// counts of both tables stay consistent and refused operations change nothing.
TEST_F(KvAddressSpacesTest, RandomOperationsKeepTheInvariants) {
  KvFixture f(12, 4, 4, 4);
  std::mt19937 rng(20261216);
  std::vector<KvAddressSpaceHandle> spaces;
  for (int step = 0; step < 2000; ++step) {
    const auto before = snapshot(f);
    const std::uint32_t op = rng() % 6;
    const KvAddressSpaceHandle space =
        spaces.empty() ? KvAddressSpaceHandle{} : spaces[rng() % spaces.size()];
    try {
      switch (op) {
        case 0:
          if (auto h = activate_kv_address_space_unreserved(f.table, 1 + rng() % 5, rng() % 4, nullptr)) {
            spaces.push_back(*h);
          }
          break;
        case 1:
          map_kv_coverage(f.table, space, rng() % 300, nullptr);
          break;
        case 2:
          f.table.commit_frontier(space, f.table.slot_at(space.slot).committed_frontier + rng() % 100);
          break;
        case 3:
          f.table.deactivate(space);
          break;
        case 4:
          activate_kv_address_space(f.table, space, rng() % 5, rng() % 4, nullptr);
          break;
        case 5:
          if (f.table.release(space)) std::erase(spaces, space);
          break;
      }
    } catch (const std::exception&) {
      // A failed unreserved activation releases the space it took, which
      // advances that slot's generation; everything else is unchanged.
      if (op != 0) {
        ASSERT_TRUE(snapshot(f) == before) << "step " << step;
      }
      ASSERT_EQ(f.table.free_count(), std::get<3>(before)) << "step " << step;
    }
    // Page references equal the memberships that hold them.
    std::vector<std::uint32_t> references(f.store.capacity(), 0);
    std::vector<std::uint32_t> active(f.store.capacity(), 0);
    std::uint32_t reserved = 0;
    for (std::uint32_t s = 0; s < f.table.capacity(); ++s) {
      const KvAddressSpaceSlot& slot = f.table.slot_at(s);
      if (!slot.live) continue;
      reserved += slot.reservation.pages();
      ASSERT_LE(slot.committed_frontier, slot.mapped_pages * 64);
      for (std::uint32_t i = 0; i < slot.mapped_pages; ++i) {
        const LogicalKvPageHandle page = f.table.membership(s)[i];
        ASSERT_TRUE(f.store.is_live(page));
        ++references[page.slot];
        if (slot.active) ++active[page.slot];
      }
    }
    std::uint32_t device_pages = 0;
    for (std::uint32_t i = 0; i < f.store.capacity(); ++i) {
      const LogicalKvPageSlot& page = f.store.slot_at(i);
      EXPECT_EQ(page.live ? page.reference_count : 0u, references[i]);
      EXPECT_EQ(page.active_reference_count, active[i]);
      EXPECT_LE(page.protection, page.committed_coverage);
      EXPECT_LE(page.committed_coverage, 64u);
      EXPECT_EQ(page.writer, page.live && page.active_reference_count == 1 && page.reference_count == 1);
      if (page.live && page.device_present) ++device_pages;
    }
    ASSERT_EQ(f.pool.cache.live_pages(), device_pages);
    ASSERT_EQ(f.pool.cache.reserved_pages(), reserved);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
