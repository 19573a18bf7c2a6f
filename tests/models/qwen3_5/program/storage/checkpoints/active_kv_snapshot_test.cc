/*
 * Tests how a running sequence leaves a KV snapshot behind. reserve_active_snapshot pins the
 * source pages and prepares a destination for the tail, the caller copies the tail, and
 * publish_active_snapshot turns the source into the snapshot while the sequence moves on to the
 * destination. Full 64-token pages are shared and only a partial last page is copied. A
 * reservation that is not published cancels itself when destroyed, and a refusal has to leave the
 * fixture as it was.
 */
#include "models/qwen3_5/program/storage/checkpoints/active_kv_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::snapshot;

// The snapshot without slot generations and content versions, which a
// freed-and-reused page slot legitimately advances.
auto state_of(const KvFixture& f) {
  auto s = snapshot(f);
  for (auto& page : std::get<0>(s)) {
    std::get<0>(page) = 0;
    std::get<1>(page) = 0;
  }
  return s;
}

class ActiveKvSnapshotTest : public drelix::testing_support::HostRuntimeTest {};

// An active space on row 0 with `tokens` committed tokens, as a lane leaves
// it after prefill; pages are written by the lane itself.
KvAddressSpaceHandle active_space(KvFixture& f, std::uint32_t tokens) {
  const KvAddressSpaceHandle space = *activate_kv_address_space_unreserved(f.table, 4, 0, nullptr);
  // Pages are mapped before the frontier is committed, so that committed tokens have storage
  // behind them. 130 tokens need three 64-token pages.
  map_kv_coverage(f.table, space, tokens, nullptr);
  f.table.commit_frontier(space, tokens);
  return space;
}

TEST_F(ActiveKvSnapshotTest, PublicationSharesFullPagesAndMovesTheSequenceToTheTailCopy) {
  // Both values give two full pages. 130 leaves 2 tokens on a third page, while 128 ends on a page
  // boundary and has no tail to copy.
  for (const std::uint32_t frontier : {130u, 128u}) {
    SCOPED_TRACE(frontier);
    KvFixture f;
    const KvAddressSpaceHandle source = active_space(f, frontier);
    const KvAddressSpaceHandle destination = *f.table.take_free_slot();
    const std::uint32_t full = frontier / 64;
    const bool tail = frontier % 64 != 0;
    const std::uint32_t pages = (frontier + 63) / 64;
    // Recorded before the reservation, so that the later checks can tell a shared page from the
    // copied one.
    std::vector<LogicalKvPageHandle> before;
    for (std::uint32_t i = 0; i < pages; ++i) before.push_back(f.table.page_at(source, i));

    ActiveKvSnapshotReservation r = reserve_active_snapshot(f.table, source, destination, frontier);
    EXPECT_EQ(r.shape, (ActiveKvSnapshotShape{full, 0, full, frontier % 64}));
    EXPECT_EQ(r.has_tail(), tail);
    // Each source page, tail included, is pinned once from the reservation until publication,
    // which drops the pins again.
    for (const LogicalKvPageHandle& p : before) EXPECT_EQ(f.store.pin_count(p), 1u);
    if (tail) {
      // The copy belongs between reservation and publication, because the destination becomes the
      // active sequence on that page as soon as it is published.
      f.pool.cache.copy_page(snapshot_tail_source_page(f.table, r),
                             snapshot_tail_destination_page(f.table, r), nullptr);
    } else {
      expect_error<std::logic_error>([&] { snapshot_tail_source_page(f.table, r); },
                                     "page-aligned active KV snapshot has no tail source");
      expect_error<std::logic_error>([&] { snapshot_tail_destination_page(f.table, r); },
                                     "page-aligned active KV snapshot has no tail destination");
    }
    publish_active_snapshot(f.table, r, nullptr);
    EXPECT_TRUE(r.empty());

    // The roles have changed: the source is now idle and protects the snapshot's tokens, and the
    // destination carries the sequence on.
    EXPECT_FALSE(f.table.activity(source));
    EXPECT_EQ(f.table.slot_at(source.slot).protected_tokens, frontier);
    EXPECT_TRUE(f.table.activity(destination));
    EXPECT_EQ(f.table.mapped_pages(destination), pages);
    EXPECT_EQ(f.table.slot_at(destination.slot).committed_frontier, frontier);
    for (std::uint32_t i = 0; i < full; ++i) {
      EXPECT_EQ(f.table.page_at(destination, i), before[i]);
      EXPECT_EQ(f.store.reference_count(before[i]), 2u);
      // Two spaces now refer to the page, so it no longer has a writer that could alter the
      // other's tokens.
      EXPECT_FALSE(f.store.writer(before[i]));
    }
    if (tail) {
      const LogicalKvPageHandle copy = f.table.page_at(destination, full);
      EXPECT_NE(copy, before[full]);
      // The sequence can append after token 130 in its own copy, while the snapshot keeps the old
      // tail page without a writer.
      EXPECT_TRUE(f.store.writer(copy));
      EXPECT_FALSE(f.store.writer(before[full]));
      EXPECT_EQ(f.store.slot(copy).active_reference_count, 1u);
      EXPECT_EQ(f.store.slot(before[full]).active_reference_count, 0u);
    }
    for (const LogicalKvPageHandle& p : before) EXPECT_EQ(f.store.pin_count(p), 0u);
    // The block table row now lists the destination's pages.
    for (std::uint32_t i = 0; i < pages; ++i) {
      EXPECT_EQ(f.device_row(0)[i], f.store.device_page(f.table.page_at(destination, i)).index());
    }
  }
}

TEST_F(ActiveKvSnapshotTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(KvFixture&, const KvAddressSpaceHandle&)> setup;
    std::uint32_t frontier;
    std::string message;
  };
  // A source with 100 tokens has two pages, the second holding tokens 64 to 99. Mapping 150 adds a
  // third page that a snapshot at 100 would not cover, hence the suffix refusal.
  const std::vector<Case> cases = {
      {"frontier 0", {}, 0, "active KV snapshot endpoints are invalid"},
      {"frontier beyond the committed one", {}, 101, "active KV snapshot endpoints are invalid"},
      {"untrimmed suffix",
       [](KvFixture& f, const KvAddressSpaceHandle& s) { map_kv_coverage(f.table, s, 150, nullptr); }, 100,
       "active KV snapshot source has untrimmed suffix pages"},
      {"shared tail",
       [](KvFixture& f, const KvAddressSpaceHandle& s) {
         // A second reference means that another user relies on the tail page, so the lane is not
         // its sole owner.
         ++f.store.slot(f.table.page_at(s, 1)).reference_count;
       },
       100, "active KV snapshot tail is not a unique writer"},
      {"shared page after a written one",
       [](KvFixture& f, const KvAddressSpaceHandle& s) {
         // Page 0 keeps its writer while page 1 loses its own. Pages without a writer have to come
         // before written ones, so this order is refused.
         f.store.slot(f.table.page_at(s, 1)).writer = false;
       },
       128, "active KV snapshot page ownership is not ordered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvFixture f;
    // The frontier 0 and 101 cases both run against 100 committed tokens. Only the ownership case
    // needs two full pages.
    const KvAddressSpaceHandle source = active_space(f, c.frontier == 128 ? 128 : 100);
    const KvAddressSpaceHandle destination = *f.table.take_free_slot();
    // The first two cases have no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(f, source);
    // Taken after setup, so the case's own changes do not count. Generations and versions stay in
    // this comparison, because a refused reservation must not even take a page and return it.
    const auto before = snapshot(f);
    expect_error<std::logic_error>([&] { reserve_active_snapshot(f.table, source, destination, c.frontier); },
                                   c.message);
    EXPECT_EQ(snapshot(f), before);
  }
}

TEST_F(ActiveKvSnapshotTest, ChangedSourceRefusesPublicationAndCancelGivesEverythingBack) {
  KvFixture f;
  const KvAddressSpaceHandle source = active_space(f, 100);
  const KvAddressSpaceHandle destination = *f.table.take_free_slot();
  const auto before = state_of(f);
  {
    ActiveKvSnapshotReservation r = reserve_active_snapshot(f.table, source, destination, 100);
    // Dropping a pin behind the reservation's back is the change that publication has to notice.
    f.store.unpin(f.table.page_at(source, 0));
    const auto reserved = snapshot(f);
    expect_error<std::logic_error>([&] { publish_active_snapshot(f.table, r, nullptr); },
                                   "active KV snapshot source changed before publication");
    EXPECT_EQ(snapshot(f), reserved);
    // Restores the pin by hand, so that the cancellation has one to drop for page 0.
    ++f.store.slot(f.table.page_at(source, 0)).pin_count;
  }  // the unpublished reservation cancels itself
  // The reservation took a page for the tail and returned it, which can advance that slot's
  // generation and version, so the comparison leaves those two out.
  EXPECT_EQ(state_of(f), before);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
