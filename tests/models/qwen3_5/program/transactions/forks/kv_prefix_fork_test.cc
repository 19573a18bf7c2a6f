/*
 * Tests how a prefix fork is prepared, staged, aborted and moved. Preparation pins the source
 * pages the prefix touches, draws a destination page for a partial tail and reserves the rest of
 * the entitlement. A staged fork postpones that last reservation: its tail must be settled, then
 * moved to Host, and only then can the fork be finished. The fork record owns these pins and pages
 * until it is published, so dropping or replacing it must give them back, which the tests verify
 * by comparing snapshots of the whole fixture.
 */
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::snapshot;

class KvPrefixForkTest : public drelix::testing_support::HostRuntimeTest {};

// The snapshot without page-slot generations and content versions, which a
// freed slot keeps advanced; everything else must come back exactly.
auto settled(const KvFixture& f) {
  // Needed where a fork took a destination page and gave it back. Tests of refused preparations
  // compare the raw snapshot instead, which also shows that no page slot was used.
  auto s = snapshot(f);
  for (auto& page : std::get<0>(s)) {
    std::get<0>(page) = 0;
    std::get<1>(page) = 0;
  }
  return s;
}

// An inactive cached space of `tokens` committed tokens and an empty destination.
struct Spaces {
  KvAddressSpaceHandle source, destination;
};
Spaces cached_spaces(KvFixture& f, std::uint32_t tokens) {
  const KvAddressSpaceHandle source = testing::inactive_space(f, tokens);
  return Spaces{source, *f.table.take_free_slot()};
}

TEST_F(KvPrefixForkTest, PreparationTableAndAbortRestoresEverything) {
  struct Case {
    std::uint32_t prefix, entitlement, reserved_after, tail_coverage;
  };
  // The reservation left is the entitlement less the pages the prefix touches. 130 tokens touch
  // three pages, so an entitlement of 4 leaves 1 and one of 3 leaves 0; 128 tokens touch two, so 4
  // leaves 2.
  for (const Case& c :
       {Case{128, 4, 2, 0}, Case{130, 4, 1, 2}, Case{130, 3, 0, 2}, Case{64, 1, 0, 0}, Case{1, 2, 1, 1}}) {
    SCOPED_TRACE(c.prefix);
    KvFixture f;
    const Spaces s = cached_spaces(f, 190);
    const auto before = settled(f);
    {
      // The record lives in this inner scope and is not aborted by name: its destructor has to
      // undo the preparation before the final comparison.
      KvPrefixForkReservation fork =
          prepare_prefix_fork(f.table, s.source, s.destination, c.prefix, c.entitlement, 1, false);
      EXPECT_EQ(fork.reservation.pages(), c.reserved_after);
      EXPECT_EQ(fork.tail_page, c.prefix / 64);
      EXPECT_EQ(fork.tail_tokens, c.tail_coverage);
      EXPECT_EQ(fork.row_binding.row(), 1);
      // Rounds up so that the partly used tail page counts too: 130 gives 193 / 64 = 3, while 128
      // gives 191 / 64 = 2.
      const std::uint32_t pinned = (c.prefix + 63) / 64;
      for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(f.store.pin_count(f.table.page_at(s.source, i)), i < pinned ? 1u : 0u);
      if (c.tail_coverage == 0) {
        EXPECT_TRUE(fork.tail_destination.empty());
        expect_error<std::logic_error>([&] { prefix_fork_tail_destination(f.table, fork); },
                                       "page-aligned KV prefix fork has no tail destination");
        expect_error<std::logic_error>([&] { prefix_fork_tail_page(f.table, fork); },
                                       "page-aligned KV prefix fork has no logical tail source");
        expect_error<std::logic_error>([&] { prefix_fork_tail_source(f.table, fork); },
                                       "page-aligned KV prefix fork has no tail source");
      } else {
        const LogicalKvPageSlot& tail = f.store.slot(fork.tail_destination);
        EXPECT_EQ(tail.committed_coverage, c.tail_coverage);
        // No address space maps the tail destination before publication, so the lease is what
        // holds it.
        EXPECT_EQ(tail.reference_count, 0u);
        EXPECT_TRUE(tail.lease_held && !tail.writer && tail.device_present);
        EXPECT_EQ(prefix_fork_tail_page(f.table, fork), f.table.page_at(s.source, fork.tail_page));
        EXPECT_EQ(prefix_fork_tail_source(f.table, fork).index(),
                  f.store.device_page(f.table.page_at(s.source, fork.tail_page)).index());
        // The tail is to be copied, so both ends must be different Device pages.
        EXPECT_NE(prefix_fork_tail_destination(f.table, fork).index(),
                  prefix_fork_tail_source(f.table, fork).index());
      }
    }
    EXPECT_EQ(settled(f), before);
  }
}

TEST_F(KvPrefixForkTest, RefusalsChangeNothing) {
  KvFixture f;
  const Spaces s = cached_spaces(f, 130);
  auto page = [&](std::uint32_t i) -> LogicalKvPageSlot& {
    return f.store.slot(f.table.page_at(s.source, i));
  };
  struct Case {
    const char* message;
    std::uint32_t prefix, entitlement;
    bool staged;
    std::function<void()> change, undo;
  };
  const auto none = [] {};
  // The source holds 130 tokens on three pages, so 131 lies past its frontier and an entitlement
  // of 2 cannot cover the prefix. A prefix of 128 ends on a page boundary and leaves nothing to
  // stage. The largest pin count is refused because one more pin would wrap it to zero.
  const std::vector<Case> cases = {
      {"KV retained-prefix frontier is unavailable", 131, 4, false, none, none},
      {"KV retained-prefix frontier is unavailable", 0, 4, false, none, none},
      {"KV retained-prefix entitlement is invalid", 130, 2, false, none, none},
      {"KV retained-prefix entitlement is invalid", 130, 5, false, none, none},
      {"staged KV prefix fork has no partial tail", 128, 4, true, none, none},
      {"KV retained-prefix source is not stable", 130, 4, false, [&] { page(0).committed_coverage = 63; },
       [&] { page(0).committed_coverage = 64; }},
      {"KV retained-prefix source is not stable", 130, 4, false, [&] { page(1).writer = true; },
       [&] { page(1).writer = false; }},
      {"KV retained-prefix source is not stable", 130, 4, false, [&] { page(2).lease_held = true; },
       [&] { page(2).lease_held = false; }},
      {"KV retained-prefix source is not stable", 130, 4, false, [&] { page(2).pin_count = 0xFFFFFFFFu; },
       [&] { page(2).pin_count = 0; }},
      {"KV retained-prefix destination is not empty", 130, 4, false,
       [&] { f.table.slot_at(s.destination.slot).committed_frontier = 1; },
       [&] { f.table.slot_at(s.destination.slot).committed_frontier = 0; }},
  };
  const auto before = snapshot(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    c.change();
    const auto changed = snapshot(f);
    // Catches std::exception because this table checks the message and leaves the exception type
    // open.
    try {
      prepare_prefix_fork(f.table, s.source, s.destination, c.prefix, c.entitlement, 1, c.staged);
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(snapshot(f), changed);
    c.undo();
  }
  // Confirms that the undo steps restored the fixture, so no case was refused because of an
  // earlier one.
  EXPECT_EQ(snapshot(f), before);
  // An active source refuses; a stale destination refuses first.
  activate_kv_address_space(f.table, s.source, 4, 2, nullptr);
  expect_error<std::logic_error>(
      [&] { prepare_prefix_fork(f.table, s.source, s.destination, 64, 1, 1, false); },
      "KV retained-prefix source is still active");
  expect_error<std::invalid_argument>(
      [&] { prepare_prefix_fork(f.table, s.source, KvAddressSpaceHandle{}, 64, 1, 1, false); },
      "KV address-space handle is stale");
}

TEST_F(KvPrefixForkTest, NoRoomUnwindsTheReservation) {
  KvFixture f(4);  // four physical pages: the source holds three
  const Spaces s = cached_spaces(f, 130);
  const auto before = snapshot(f);
  // One physical page is free, but the fork needs two: one for the tail copy and one to reserve
  // for the fourth page of the entitlement.
  EXPECT_THROW(prepare_prefix_fork(f.table, s.source, s.destination, 130, 4, 1, false), std::bad_alloc);
  EXPECT_EQ(snapshot(f), before);
}

TEST_F(KvPrefixForkTest, StagedForkGrowsOnceTheTailIsOnHost) {
  KvFixture f;
  const Spaces s = cached_spaces(f, 130);
  KvPrefixForkReservation fork = prepare_prefix_fork(f.table, s.source, s.destination, 130, 4, 1, true);
  // Nothing is reserved yet, because the growth waits for the source tail to give up its Device
  // page.
  EXPECT_EQ(fork.reservation.pages(), 0u);
  expect_error<std::logic_error>([&] { finish_staged_prefix_fork(f.table, fork); },
                                 "KV prefix-fork staged release is incomplete");
  LogicalKvPageSlot& tail = f.store.slot(f.table.page_at(s.source, 2));
  tail.device_present = false;
  expect_error<std::logic_error>([&] { settle_prefix_fork_tail(f.table, fork); },
                                 "KV prefix-fork tail source changed before settlement");
  tail.device_present = true;
  settle_prefix_fork_tail(f.table, fork);
  // Settling drops the fork's pin on the tail alone, so that the page can leave the Device; the
  // full pages stay pinned.
  EXPECT_EQ(tail.pin_count, 0u);
  EXPECT_TRUE(fork.tail_settled);
  expect_error<std::logic_error>([&] { settle_prefix_fork_tail(f.table, fork); },
                                 "KV prefix-fork tail is not stage-releasable");
  expect_error<std::logic_error>([&] { finish_staged_prefix_fork(f.table, fork); },
                                 "KV prefix-fork retained tail was not moved to Host");
  // The retained-tail move: the Device copy goes, a Host copy holds the bytes.
  tail.device_page.release();
  tail.device_present = false;
  tail.host_present = true;
  finish_staged_prefix_fork(f.table, fork);
  // The same 4 - 3 = 1 page that an unstaged fork reserves at once.
  EXPECT_EQ(fork.reservation.pages(), 1u);
  fork.abort();
  EXPECT_TRUE(fork.empty());
  // The tail's pin went at settlement, so the abort must release the pins of the full pages
  // without touching this one again.
  EXPECT_EQ(tail.pin_count, 0u);
  EXPECT_EQ(f.store.pin_count(f.table.page_at(s.source, 0)), 0u);
  EXPECT_EQ(f.pool.cache.reserved_pages(), 0u);
}

TEST_F(KvPrefixForkTest, ReplacingARecordAbortsTheOldOne) {
  KvFixture f;
  const Spaces s = cached_spaces(f, 130);
  const auto before = settled(f);
  KvPrefixForkReservation held = prepare_prefix_fork(f.table, s.source, s.destination, 130, 4, 1, false);
  KvPrefixForkReservation moved = std::move(held);
  EXPECT_TRUE(held.empty());
  // Still one pin: the move handed it over without adding a second or releasing the first.
  EXPECT_EQ(f.store.pin_count(f.table.page_at(s.source, 0)), 1u);
  // The new fork is prepared while the old record still holds its pins and row 1, so page 0
  // briefly has two pins. The assignment then aborts the old record, which brings page 0 back to
  // one pin and frees page 2, which a 64-token prefix does not touch.
  moved = prepare_prefix_fork(f.table, s.source, s.destination, 64, 1, 2, false);
  EXPECT_EQ(f.store.pin_count(f.table.page_at(s.source, 0)), 1u);
  EXPECT_EQ(f.store.pin_count(f.table.page_at(s.source, 2)), 0u);
  // Assigning an empty record has the effect of an abort.
  moved = KvPrefixForkReservation{};
  EXPECT_EQ(settled(f), before);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
