/*
 * Tests the step that turns a prepared prefix fork into a live address space, and the step that
 * readies a private space for a cut-back frontier. A fork is prepared from a cached source,
 * finished if it was staged, then published, after which source and destination share the full
 * pages and the destination owns its tail. Refusals are provoked by editing table or page state by
 * hand and must leave that state as they found it.
 */
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork_publication.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::snapshot;

class KvPrefixForkPublicationTest : public drelix::testing_support::HostRuntimeTest {};

KvAddressSpaceHandle cached(KvFixture& f, std::uint32_t tokens) { return testing::inactive_space(f, tokens); }

TEST_F(KvPrefixForkPublicationTest, PublicationSharesFullPagesAndHandsOverTheTail) {
  struct Case {
    std::uint32_t prefix;
    bool staged;
  };
  for (const Case& c : {Case{128, false}, Case{130, false}, Case{130, true}}) {
    // The staged case shows as 1130 in the trace, which tells it apart from the unstaged 130.
    SCOPED_TRACE(c.prefix + (c.staged ? 1000 : 0));
    KvFixture f;
    const auto source = cached(f, 150);
    const auto destination = *f.table.take_free_slot();
    KvPrefixForkReservation fork =
        prepare_prefix_fork(f.table, source, destination, c.prefix, 4, 1, c.staged);
    LogicalKvPageSlot& source_tail = f.store.slot(f.table.page_at(source, 2));
    if (c.staged) {
      // The retained tail moved to Host and dropped its Device copy.
      --source_tail.pin_count;
      // Settlement is imitated by hand, with the fork's pin dropped and this flag set, because
      // finishing a staged fork requires a settled tail that has moved to Host.
      fork.tail_settled = true;
      source_tail.device_page.release();
      source_tail.device_present = false;
      source_tail.host_present = true;
      finish_staged_prefix_fork(f.table, fork);
    }
    // Read before publication, which empties the fork record.
    const LogicalKvPageHandle tail = fork.tail_destination;
    publish_prefix_fork(f.table, fork, nullptr);
    EXPECT_TRUE(fork.empty());
    EXPECT_TRUE(f.table.activity(destination));
    EXPECT_EQ(kv_committed_frontier(f.table, destination), c.prefix);
    // Pages hold 64 tokens, so 128 fills two pages exactly and 130 needs a third for its last 2
    // tokens.
    EXPECT_EQ(f.table.mapped_pages(destination), c.prefix == 128 ? 2u : 3u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      const LogicalKvPageHandle shared = f.table.page_at(source, i);
      EXPECT_EQ(f.table.page_at(destination, i), shared);
      // The two mappings now keep the page alive in place of the fork's pin, and its full 64
      // tokens are protected because both spaces rely on them.
      EXPECT_EQ(f.store.reference_count(shared), 2u);
      EXPECT_EQ(f.store.slot(shared).protection, 64u);
      EXPECT_EQ(f.store.pin_count(shared), 0u);
      EXPECT_FALSE(f.store.writer(shared));
    }
    EXPECT_EQ(source_tail.pin_count, 0u);
    // Row 1 is the row given to the preparation. Its shared entries must name the very Device
    // pages the source uses, since full pages are not copied.
    std::vector<std::int32_t> row = f.device_row(1);
    EXPECT_EQ(row[0], f.store.device_page(f.table.page_at(source, 0)).index());
    EXPECT_EQ(row[1], f.store.device_page(f.table.page_at(source, 1)).index());
    if (c.prefix == 130) {
      EXPECT_EQ(f.table.page_at(destination, 2), tail);
      EXPECT_TRUE(f.store.writer(tail));
      EXPECT_FALSE(f.store.slot(tail).lease_held);
      EXPECT_EQ(row[2], f.store.device_page(tail).index());
    }
    // The lane writes on: the destination grows within its entitlement.
    map_kv_coverage(f.table, destination, 256, nullptr);
    EXPECT_EQ(f.table.mapped_pages(destination), 4u);
    f.table.deactivate(destination);
    EXPECT_TRUE(f.table.release(destination));
    // Releasing the destination gives back its reference and leaves the source's mapping in place.
    EXPECT_EQ(f.store.reference_count(f.table.page_at(source, 0)), 1u);
  }
}

TEST_F(KvPrefixForkPublicationTest, ChangedForksAreRefusedBeforeAnyChange) {
  KvFixture f;
  const auto source = cached(f, 130);
  const auto destination = *f.table.take_free_slot();
  KvPrefixForkReservation fork = prepare_prefix_fork(f.table, source, destination, 130, 4, 1, false);
  LogicalKvPageSlot& first = f.store.slot(f.table.page_at(source, 0));
  struct Case {
    const char* message;
    std::function<void()> change, undo;
  };
  const std::vector<Case> cases = {
      {"KV prefix-fork destination changed before publication",
       [&] { f.table.slot_at(destination.slot).mapped_pages = 1; },
       [&] { f.table.slot_at(destination.slot).mapped_pages = 0; }},
      {"KV prefix-fork source changed before publication", [&] { --first.pin_count; },
       [&] { ++first.pin_count; }},
      {"KV prefix-fork source changed before publication", [&] { first.lease_held = true; },
       [&] { first.lease_held = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    c.change();
    // Taken after the tampering, so the comparison shows what the refused publication itself did.
    const auto before = snapshot(f);
    expect_error<std::logic_error>([&] { publish_prefix_fork(f.table, fork, nullptr); }, c.message);
    EXPECT_EQ(snapshot(f), before);
    EXPECT_FALSE(fork.empty());
    c.undo();
  }
  // The fork was prepared against another table, so its record means nothing here even though it
  // is intact.
  KvFixture other;
  expect_error<std::logic_error>([&] { publish_prefix_fork(other.table, fork, nullptr); },
                                 "KV prefix-fork reservation is stale");
}

TEST_F(KvPrefixForkPublicationTest, PrivateFrontierTable) {
  struct Case {
    std::uint32_t frontier;
    bool host_tail, extents;
    std::uint32_t prior_tails, collected;
    const char* message;  // null when accepted
  };
  // With 130 cached tokens, frontier 100 cuts into page 1 and leaves 100 - 64 = 36 tokens there,
  // so a Host copy of the longer page goes stale and is collected for release. Without extents, or
  // with two tails already collected, that is refused.
  const std::vector<Case> cases = {
      {130, false, true, 0, 0, nullptr},
      {100, false, true, 0, 0, nullptr},
      {128, true, true, 0, 0, nullptr},  // the kept page keeps its coverage: its Host copy stays current
      {100, true, true, 1, 1, nullptr},
      {100, true, false, 0, 0, "stale Host KV tail replica is not releasable"},
      {100, true, true, 2, 0, "stale Host KV tail replica is not releasable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frontier);
    KvFixture f;
    const auto space = cached(f, 130);
    if (c.host_tail) f.store.slot(f.table.page_at(space, 1)).host_present = true;
    StaleHostKvTails tails;
    tails.count = c.prior_tails;
    if (c.message == nullptr) {
      prepare_private_kv_frontier(tails, c.extents, f.table, space, c.frontier);
      EXPECT_EQ(tails.count, c.prior_tails + c.collected);
      if (c.collected) {
        // The new tail goes after the ones already collected, so earlier entries keep their
        // places.
        EXPECT_EQ(tails.entries[c.prior_tails].page, f.table.page_at(space, 1));
      }
    } else {
      expect_error<std::logic_error>(
          [&] { prepare_private_kv_frontier(tails, c.extents, f.table, space, c.frontier); }, c.message);
      EXPECT_EQ(tails.count, c.prior_tails);
    }
  }
  KvFixture f;
  const auto space = cached(f, 130);
  StaleHostKvTails tails;
  prepare_private_kv_frontier(tails, true, f.table, space, std::nullopt);
  // Frontier 100 would cut page 1, and a pin means someone still depends on its present contents.
  f.store.slot(f.table.page_at(space, 1)).pin_count = 1;
  expect_error<std::logic_error>([&] { prepare_private_kv_frontier(tails, true, f.table, space, 100); },
                                 "selected private KV frontier is not destructively materializable");
  expect_error<std::invalid_argument>([&] { kv_committed_frontier(f.table, KvAddressSpaceHandle{}); },
                                      "KV address-space handle is stale");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
