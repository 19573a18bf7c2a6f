/*
 * Checks how an inactive KV address space is cut back to fewer tokens, on pages of 64 tokens. The
 * query functions say whether a cut is possible, truncate_inactive cuts at the exact token, and
 * truncate_checkpoint_prefix keeps the last page whole and records the new checkpoint requirement.
 * Page state such as pins, Host copies and references from a second space decides the outcome, so
 * the tests set it directly in the slots. Refused cuts are checked by comparing snapshots taken
 * before and after the call.
 */
#include "models/qwen3_5/program/storage/checkpoints/kv_space_truncation.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace kv_space_truncation_test {

using testing::expect_error;
using testing::KvFixture;
using testing::snapshot;

class KvSpaceTruncationTest : public drelix::testing_support::HostRuntimeTest {};

// An inactive space of `tokens` committed tokens that asks checkpoints to keep them all.
KvAddressSpaceHandle cached_space(KvFixture& f, std::uint32_t tokens) {
  const KvAddressSpaceHandle space = testing::inactive_space(f, tokens);
  f.table.slot_at(space.slot).protected_tokens = tokens;
  // protected_tokens was written straight into the slot, so the protection kept per page has to be
  // brought in line with it.
  f.table.refresh_protection();
  return space;
}

// A second inactive space holding the first `count` whole pages of `source`.
KvAddressSpaceHandle share_prefix(KvFixture& f, const KvAddressSpaceHandle& source, std::uint32_t count) {
  // Whole pages only, so the second space commits 64 tokens for each page and its frontier falls
  // on a page boundary.
  return testing::share_prefix(f, source, count, 64 * count);
}

TEST_F(KvSpaceTruncationTest, TruncationTable) {
  struct Case {
    std::uint32_t tokens, pages, last_coverage;
    bool new_version;
  };
  // The space starts with 130 tokens in pages of 64, 64 and 2. Keeping 100 leaves 64 + 36, so page
  // 1 is cut inside and gets a new content version. Keeping 128 or 64 ends on a page boundary and
  // leaves the last kept page's content and version alone.
  const std::vector<Case> cases = {
      {130, 3, 2, false}, {128, 2, 64, false}, {100, 2, 36, true},
      {64, 1, 64, false}, {1, 1, 1, true},     {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    KvFixture f;
    const auto space = cached_space(f, 130);
    const std::vector<LogicalKvPageHandle> pages = {f.table.page_at(space, 0), f.table.page_at(space, 1),
                                                    f.table.page_at(space, 2)};
    // Read from the page that will be last after the cut; with 0 tokens kept there is no such page
    // and the value goes unused.
    const std::uint64_t version = c.pages > 0 ? f.store.slot(pages[c.pages - 1]).content_version : 0;
    ASSERT_TRUE(can_truncate(f.table, space, c.tokens, false));
    truncate_inactive(f.table, space, c.tokens);
    const KvAddressSpaceSlot& s = f.table.slot_at(space.slot);
    EXPECT_EQ(s.mapped_pages, c.pages);
    EXPECT_EQ(s.committed_frontier, c.tokens);
    // The protection is cleared in every case, even at 130 where no page is cut.
    // truncate_checkpoint_prefix sets it to the kept length instead.
    EXPECT_EQ(s.protected_tokens, 0u);
    EXPECT_EQ(f.pool.cache.live_pages(), c.pages);
    EXPECT_EQ(f.store.free_count(), f.store.capacity() - c.pages);
    // This space held the only reference to the dropped pages, so their handles go dead and their
    // slots and Device pages return to the pools.
    for (std::uint32_t i = c.pages; i < 3; ++i) EXPECT_FALSE(f.store.is_live(pages[i]));
    if (c.pages > 0) {
      const LogicalKvPageSlot& last = f.store.slot(pages[c.pages - 1]);
      EXPECT_EQ(last.committed_coverage, c.last_coverage);
      EXPECT_EQ(last.content_version != version, c.new_version);
      EXPECT_EQ(last.protection, 0u);
    }
    EXPECT_TRUE(f.table.release(space));
    EXPECT_EQ(f.pool.cache.live_pages(), 0u);
  }
}

TEST_F(KvSpaceTruncationTest, SharedPagesAreOnlyDereferenced) {
  KvFixture f;
  const auto a = cached_space(f, 130);
  const auto b = share_prefix(f, a, 2);
  const LogicalKvPageHandle shared = f.table.page_at(a, 1);
  // Cutting inside a shared page is refused before anything changes.
  EXPECT_TRUE(is_prefix_truncatable(f.table, a, 100));
  EXPECT_FALSE(can_truncate(f.table, a, 100, true));
  // The second space ends at 128 tokens, so a cut at 100 falls inside shared page 1 from its side
  // too.
  EXPECT_FALSE(can_truncate(f.table, b, 100, false));
  EXPECT_FALSE(can_truncate_after_restore(f.table, a, 100));
  const auto before = snapshot(f);
  expect_error<std::logic_error>([&] { truncate_inactive(f.table, a, 100); },
                                 "inactive KV address space is not destructively truncatable");
  EXPECT_EQ(snapshot(f), before);
  // Dropping the shared page from one space leaves it whole for the other:
  // its content is not versioned anew, since nothing was written to it.
  const std::uint64_t version = f.store.slot(shared).content_version;
  truncate_inactive(f.table, a, 64);
  EXPECT_TRUE(f.store.is_live(shared));
  EXPECT_EQ(f.store.slot(shared).content_version, version);
  EXPECT_EQ(f.store.reference_count(shared), 1u);
  EXPECT_EQ(f.store.committed_coverage(shared), 64u);
  EXPECT_EQ(f.table.page_at(b, 1), shared);
  // Page 2 belonged to the first space alone and is gone; pages 0 and 1 are still mapped by the
  // second.
  EXPECT_EQ(f.pool.cache.live_pages(), 2u);
}

TEST_F(KvSpaceTruncationTest, RefusalTable) {
  struct Case {
    const char* name;
    std::uint32_t tokens;
    std::function<void(KvFixture&, const KvAddressSpaceHandle&)> change;
    // Expected answers, in order, of is_prefix_truncatable, can_truncate with false and then true
    // as its last argument, and can_truncate_after_restore.
    bool prefix, destructive, with_host_tail, after_restore;
  };
  // The table's lambdas capture this helper by reference, so it must be declared before the table
  // and outlive it.
  auto page = [](KvFixture& f, const KvAddressSpaceHandle& h, std::uint32_t i) -> LogicalKvPageSlot& {
    return f.store.slot(f.table.page_at(h, i));
  };
  // A cut at 100 drops page 2 and shortens page 1. A busy page 2 therefore blocks every answer,
  // while the state of page 1 leaves the prefix answer true and decides the others. At 128 page 1
  // stays whole, so its Host copy blocks nothing.
  const std::vector<Case> cases = {
      {"beyond the frontier", 131, [](KvFixture&, const KvAddressSpaceHandle&) {}, false, false, false,
       false},
      {"pinned suffix page", 100,
       [&](KvFixture& f, const KvAddressSpaceHandle& h) { page(f, h, 2).pin_count = 1; }, false, false, false,
       false},
      {"suffix page in flight", 100,
       [&](KvFixture& f, const KvAddressSpaceHandle& h) { page(f, h, 2).lease_held = true; }, false, false,
       false, false},
      {"pinned tail page", 100,
       [&](KvFixture& f, const KvAddressSpaceHandle& h) { page(f, h, 1).pin_count = 1; }, true, false, false,
       false},
      {"tail with a Host copy", 100,
       [&](KvFixture& f, const KvAddressSpaceHandle& h) { page(f, h, 1).host_present = true; }, true, false,
       true, true},
      {"aligned tail with a Host copy", 128,
       [&](KvFixture& f, const KvAddressSpaceHandle& h) { page(f, h, 1).host_present = true; }, true, true,
       true, true},
      {"Host-only tail", 100,
       [&](KvFixture& f, const KvAddressSpaceHandle& h) {
         page(f, h, 1).host_present = true;
         page(f, h, 1).device_present = false;
       },
       true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvFixture f;
    const auto space = cached_space(f, 130);
    c.change(f, space);
    EXPECT_EQ(is_prefix_truncatable(f.table, space, c.tokens), c.prefix);
    EXPECT_EQ(can_truncate(f.table, space, c.tokens, false), c.destructive);
    EXPECT_EQ(can_truncate(f.table, space, c.tokens, true), c.with_host_tail);
    EXPECT_EQ(can_truncate_after_restore(f.table, space, c.tokens), c.after_restore);
    // The row at 128 tokens is left out here because its cut would go through.
    if (!c.destructive) {
      const auto before = snapshot(f);
      expect_error<std::logic_error>([&] { truncate_inactive(f.table, space, c.tokens); },
                                     "inactive KV address space is not destructively truncatable");
      EXPECT_EQ(snapshot(f), before);
    }
  }
}

TEST_F(KvSpaceTruncationTest, ActiveAndStaleSpacesAreRefused) {
  KvFixture f;
  const auto active = *activate_kv_address_space_unreserved(f.table, 2, 0, nullptr);
  map_kv_coverage(f.table, active, 70, nullptr);
  f.table.commit_frontier(active, 70);
  EXPECT_FALSE(is_prefix_truncatable(f.table, active, 64));
  EXPECT_FALSE(can_truncate(f.table, active, 64, true));
  expect_error<std::logic_error>([&] { truncate_inactive(f.table, active, 64); },
                                 "inactive KV address space is not destructively truncatable");
  f.table.deactivate(active);
  ASSERT_TRUE(f.table.release(active));
  // After the release the handle is stale. The queries answer false even for 0 tokens, whereas the
  // cut throws invalid_argument instead of the logic_error an active space gives.
  EXPECT_FALSE(is_prefix_truncatable(f.table, active, 0));
  EXPECT_FALSE(can_truncate(f.table, active, 0, false));
  EXPECT_FALSE(is_tail_truncatable(f.store, LogicalKvPageHandle{}, 0));
  expect_error<std::invalid_argument>([&] { truncate_inactive(f.table, active, 0); },
                                      "KV address-space handle is stale");
}

TEST_F(KvSpaceTruncationTest, CheckpointPrefixKeepsWholePages) {
  struct Case {
    std::uint32_t tokens, pages, requirement;
  };
  // Page counts round up: 65 tokens need 64 + 1 and so two pages, and the checkpoint requirement
  // follows the token count, not the page boundary.
  for (const Case& c : {Case{130, 3, 130}, Case{65, 2, 65}, Case{64, 1, 64}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.tokens);
    KvFixture f;
    const auto space = cached_space(f, 130);
    const auto other = share_prefix(f, space, 1);
    const LogicalKvPageHandle shared = f.table.page_at(space, 0);
    const LogicalKvPageHandle tail = f.table.page_at(space, 2);
    f.store.slot(tail).host_present = true;  // held by a Host extent after the cut
    truncate_checkpoint_prefix(f.table, space, c.tokens);
    const KvAddressSpaceSlot& s = f.table.slot_at(space.slot);
    EXPECT_EQ(s.mapped_pages, c.pages);
    EXPECT_EQ(s.committed_frontier, c.tokens);
    EXPECT_EQ(s.protected_tokens, c.requirement);
    if (c.pages >= 2) {
      // At 65 tokens only one token of page 1 lies below the frontier, yet the page keeps its full
      // coverage of 64; truncate_inactive would shorten it.
      EXPECT_EQ(f.store.committed_coverage(f.table.page_at(space, 1)), 64u);
    }
    EXPECT_TRUE(f.store.is_live(tail));
    // The Host copy keeps the logical page alive after the cut, but its Device replica survives
    // only when all three pages are kept.
    EXPECT_EQ(f.store.has_device_replica(tail), c.pages == 3);
    // Cutting to 0 tokens gives up this space's reference to page 0 and leaves the other space's.
    EXPECT_EQ(f.store.reference_count(shared), c.pages > 0 ? 2u : 1u);
    EXPECT_EQ(f.table.page_at(other, 0), shared);
  }
  KvFixture f;
  const auto space = cached_space(f, 130);
  // A cut at 100 would drop page 2, and the pin on it must stop that before anything changes.
  f.store.slot(f.table.page_at(space, 2)).pin_count = 1;
  const auto before = snapshot(f);
  expect_error<std::logic_error>([&] { truncate_checkpoint_prefix(f.table, space, 100); },
                                 "inactive KV checkpoint prefix is not truncatable");
  EXPECT_EQ(snapshot(f), before);
}

TEST_F(KvSpaceTruncationTest, CheckpointRequirementIsBoundedByTheFrontier) {
  KvFixture f;
  const auto space = cached_space(f, 130);
  set_checkpoint_requirement(f.table, space, 70);
  EXPECT_EQ(f.table.slot_at(space.slot).protected_tokens, 70u);
  // A requirement of 70 covers the 64 tokens of page 0 and 70 - 64 = 6 of page 1, and reaches
  // nothing in page 2.
  EXPECT_EQ(f.store.slot(f.table.page_at(space, 1)).protection, 6u);
  EXPECT_EQ(f.store.slot(f.table.page_at(space, 2)).protection, 0u);
  set_checkpoint_requirement(f.table, space, 130);
  expect_error<std::invalid_argument>([&] { set_checkpoint_requirement(f.table, space, 131); },
                                      "KV checkpoint requirement exceeds committed frontier");
  // The refused 131 leaves the earlier requirement of 130 in place.
  EXPECT_EQ(f.table.slot_at(space.slot).protected_tokens, 130u);
}

TEST_F(KvSpaceTruncationTest, TruncationReleaseCountsOnlySolePages) {
  KvFixture f;
  const auto space = cached_space(f, 200);  // pages of 64, 64, 64 and 8 tokens
  share_prefix(f, space, 2);
  f.store.slot(f.table.page_at(space, 2)).host_present = true;
  struct Case {
    std::uint32_t tokens, device_pages;
    std::uint64_t host_bytes;
  };
  // Keeping 192 releases page 3 alone. Keeping 128 also releases page 2, which adds a Device page
  // and its 1000 Host bytes. Keeping 0 adds nothing more, since pages 0 and 1 are shared.
  for (const Case& c : {Case{200, 0, 0}, Case{192, 1, 0}, Case{128, 2, 1000}, Case{0, 2, 1000}}) {
    SCOPED_TRACE(c.tokens);
    // Nonzero starting values show that the count is added to the caller's totals rather than
    // stored over them.
    std::uint32_t pages = 5;
    std::uint64_t bytes = 7;
    EXPECT_TRUE(count_truncation_release(f.table, space, c.tokens, 1000, pages, bytes));
    EXPECT_EQ(pages, 5 + c.device_pages);
    EXPECT_EQ(bytes, 7 + c.host_bytes);
  }
  std::uint32_t pages = 0;
  // The largest 64-bit value less 999 is one short of having room for the 1000 bytes of page 2, so
  // the sum would wrap to 0.
  std::uint64_t bytes = ~std::uint64_t{0} - 999;
  expect_error<std::overflow_error>([&] { count_truncation_release(f.table, space, 0, 1000, pages, bytes); },
                                    "checkpoint Host KV release size overflow");
  EXPECT_EQ(pages, 0u);
  f.store.slot(f.table.page_at(space, 3)).pin_count = 1;
  bytes = 0;
  // A pinned page in the part to be cut makes the count fail, and the byte total stays as it was.
  EXPECT_FALSE(count_truncation_release(f.table, space, 0, 1000, pages, bytes));
  EXPECT_EQ(bytes, 0u);
}

}  // namespace kv_space_truncation_test
}  // namespace
}  // namespace drelix::models::qwen3_5
