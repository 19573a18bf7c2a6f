/*
 * Covers the KV address spaces of a sequence, first one at a time and then as a bundle of a Main
 * space and an optional Backend space. A space maps pages of 64 tokens up to a committed frontier
 * and keeps a reservation for the rest of its entitlement. The bundle operations must act on both
 * spaces or on neither, so most refusals are checked by comparing a snapshot taken before the call
 * with one after it. Scalars written to the device show which execution row each space uses.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/storage/context/kv_space_release.h"
#include "storage_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::StorageFixture;
using testing::StorageOptions;

class KvBundleTest : public drelix::testing_support::HostRuntimeTest {};

// Adds the second, Backend space; with default options a bundle has Main alone.
StorageOptions with_backend(DecodeBackend decode = DecodeBackend::mtp) {
  StorageOptions o;
  o.backend = true;
  o.decode = decode;
  return o;
}

// Returns the live bookkeeping slot, so tests can write through it to make a page look pinned,
// shared or in flight. The index must be below the mapped page count.
LogicalKvPageSlot& page(KvFixture& kv, const KvAddressSpaceHandle& h, std::uint32_t i) {
  return kv.store.slot(kv.table.page_at(h, i));
}

// The space starts with 130 tokens on three pages, covered 64, 64 and 2. Cutting to 100 keeps two
// pages, the last with 100 - 64 = 36 tokens, and raises that page's version because its tail is no
// longer valid. Cutting to 64 ends on a page boundary, so the kept page stays as it was.
TEST_F(KvBundleTest, DestructiveTruncation) {
  struct Case {
    const char* name;
    std::uint32_t to;
    std::uint32_t kept_pages;
    std::uint32_t last_coverage;
  };
  for (const Case& c : {Case{"to a page boundary", 64, 1, 64}, Case{"inside a page", 100, 2, 36},
                        Case{"to nothing", 0, 0, 0}}) {
    KvFixture kv;
    const KvAddressSpaceHandle h = StorageFixture::active_space(kv, 4, 0, 130);
    const std::uint64_t version = c.kept_pages > 0 ? page(kv, h, c.kept_pages - 1).content_version : 0;
    const std::uint32_t free_before = kv.store.free_count();
    const std::uint32_t reserved_before = kv.table.slot_at(h.slot).reservation.pages();
    truncate_active(kv.table, h, c.to);
    EXPECT_EQ(kv.table.mapped_pages(h), c.kept_pages) << c.name;
    EXPECT_EQ(kv.table.slot_at(h.slot).committed_frontier, c.to) << c.name;
    EXPECT_EQ(kv.store.free_count(), free_before + 3 - c.kept_pages) << c.name;
    // Pages given up return to the reservation of the same space, not to other users: the
    // entitlement is unchanged, and the space can grow again without a new request.
    EXPECT_EQ(kv.table.slot_at(h.slot).reservation.pages(), reserved_before + 3 - c.kept_pages) << c.name;
    EXPECT_EQ(kv.pool.cache.live_pages(), c.kept_pages) << c.name;
    if (c.kept_pages > 0) {
      EXPECT_EQ(page(kv, h, c.kept_pages - 1).committed_coverage, c.last_coverage) << c.name;
      // The kept page's contents changed only when its coverage shrank.
      EXPECT_EQ(page(kv, h, c.kept_pages - 1).content_version, version + (c.last_coverage != 64 ? 1 : 0))
          << c.name;
    }
  }
}

// Kept and released pages follow different rules. The page that is cut must not be shared or
// protected beyond its new coverage: protection 50 blocks a cut to 36. Released pages must not be
// shared, pinned or leased, and they are checked before the first one goes, so a refusal leaves
// the snapshot equal.
TEST_F(KvBundleTest, TruncationRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::uint32_t to;
    void (*prepare)(KvFixture&, const KvAddressSpaceHandle&);
    const char* message;
    bool invalid_argument;
  };
  const Case cases[] = {
      {"beyond the frontier", 131, [](KvFixture&, const KvAddressSpaceHandle&) {},
       "KV destructive truncate extends the frontier", true},
      {"protection above the kept coverage", 100,
       [](KvFixture& kv, const KvAddressSpaceHandle& h) { page(kv, h, 1).protection = 50; },
       "KV truncate would overwrite protected coverage", false},
      {"kept page shared", 100,
       [](KvFixture& kv, const KvAddressSpaceHandle& h) { page(kv, h, 1).reference_count = 2; },
       "KV truncate would overwrite protected coverage", false},
      {"released page shared", 64,
       [](KvFixture& kv, const KvAddressSpaceHandle& h) { page(kv, h, 2).reference_count = 2; },
       "KV truncate would partially release a protected page", false},
      {"released page pinned as a copy source", 64,
       [](KvFixture& kv, const KvAddressSpaceHandle& h) { page(kv, h, 1).pin_count = 1; },
       "KV truncate would partially release a protected page", false},
      {"released page in flight", 0,
       [](KvFixture& kv, const KvAddressSpaceHandle& h) { page(kv, h, 0).lease_held = true; },
       "KV truncate would partially release a protected page", false},
  };
  for (const Case& c : cases) {
    KvFixture kv;
    const KvAddressSpaceHandle h = StorageFixture::active_space(kv, 4, 0, 130);
    c.prepare(kv, h);
    const auto before = testing::snapshot(kv);
    if (c.invalid_argument) {
      expect_error<std::invalid_argument>([&] { truncate_active(kv.table, h, c.to); }, c.message);
    } else {
      expect_error<std::logic_error>([&] { truncate_active(kv.table, h, c.to); }, c.message);
    }
    EXPECT_EQ(testing::snapshot(kv), before) << c.name;
  }
  // Trimming to the frontier with the page count unchanged is a no-op, even
  // over shared pages.
  KvFixture kv;
  const KvAddressSpaceHandle h = StorageFixture::active_space(kv, 4, 0, 130);
  page(kv, h, 2).reference_count = 2;
  const auto before = testing::snapshot(kv);
  truncate_active(kv.table, h, 130);
  EXPECT_EQ(testing::snapshot(kv), before);
  // Undoes the sharing so that the next error can come only from the inactive space.
  page(kv, h, 2).reference_count = 1;
  kv.table.deactivate(h);
  expect_error<std::logic_error>([&] { truncate_active(kv.table, h, 64); }, "KV address space is not active");
}

// An active space can be released directly, with its reservation; a single pinned page blocks the
// whole space. Afterwards the handle is stale, and asking about it gives false instead of an
// error.
TEST_F(KvBundleTest, ReleaseTestOfActiveAndInactiveSpaces) {
  KvFixture kv;
  const KvAddressSpaceHandle h = StorageFixture::active_space(kv, 3, 0, 100);
  EXPECT_TRUE(is_releasable(kv.table, h));
  page(kv, h, 0).pin_count = 1;
  EXPECT_FALSE(is_releasable(kv.table, h));
  EXPECT_FALSE(release_if_releasable(kv.table, h));
  page(kv, h, 0).pin_count = 0;
  EXPECT_TRUE(release_if_releasable(kv.table, h));
  EXPECT_FALSE(kv.table.is_live(h));
  EXPECT_FALSE(is_releasable(kv.table, h));
  EXPECT_EQ(kv.pool.cache.live_pages() + kv.pool.cache.reserved_pages(), 0u);
}

TEST_F(KvBundleTest, ActivationUploadsExecutionRowsAndIsBundleAtomic) {
  // Lane 0 owns execution row 0, a real row; "no Backend space" uploads -1.
  StorageFixture f;
  PrivateContinuation& c = f.retain(0, 0);
  c.bound_lane = 0;
  // 77 is neither a valid result here nor the -1 for an absent space, so a row that was not
  // uploaded would show.
  f.write_scalar(0, 77);
  f.write_scalar(1, 77);
  f.storage.activate_kv_bundle(c);
  EXPECT_EQ(f.read_scalar(0), 0);
  EXPECT_EQ(f.read_scalar(1), -1);
  EXPECT_TRUE(f.main.table.activity(c.bundle.main));
  EXPECT_EQ(f.main.table.mapped_pages(c.bundle.main), 2u);
  EXPECT_EQ(f.main.table.entitlement(c.bundle.main.slot), 2u);

  // Activating an active bundle again only uploads the rows again.
  f.write_scalar(0, 77);
  f.write_scalar(1, 77);
  const auto before = snapshot(f);
  f.storage.activate_kv_bundle(c);
  EXPECT_EQ(snapshot(f), before);
  EXPECT_EQ(f.read_scalar(0), 0);
  EXPECT_EQ(f.read_scalar(1), -1);

  c.bundle.present = false;
  expect_error<std::logic_error>([&] { f.storage.activate_kv_bundle(c); },
                                 "KV allocation bundle is unavailable");
}

// Activation has to succeed for both spaces or leave both inactive. The pinned Backend page makes
// it fail, and Main must then be inactive too, with the same snapshot as before. At the end only
// one space is active, a mixed state that activation refuses instead of completing.
TEST_F(KvBundleTest, BackendActivationFailureLeavesTheBundleInactive) {
  StorageFixture f(with_backend());
  PrivateContinuation& c = f.retain(1, 0);
  f.write_scalar(1, 77);
  {
    // Lane 0: the Backend space's row 0 is a real row too.
    f.storage.activate_kv_bundle(c);
    EXPECT_EQ(f.read_scalar(1), 0);
    f.storage.deactivate_kv_bundle(c);
  }
  page(f.backend, c.bundle.backend, 0).pin_count = 1;
  const auto before = snapshot(f);
  expect_error<std::logic_error>([&] { f.storage.activate_kv_bundle(c); },
                                 "KV activation has an unavailable Device page");
  EXPECT_EQ(snapshot(f), before);
  EXPECT_FALSE(f.main.table.activity(c.bundle.main));
  page(f.backend, c.bundle.backend, 0).pin_count = 0;

  f.storage.activate_kv_bundle(c);
  f.backend.table.deactivate(c.bundle.backend);
  expect_error<std::logic_error>([&] { f.storage.activate_kv_bundle(c); },
                                 "KV address-space activation is not bundle-atomic");
}

TEST_F(KvBundleTest, CommitMaterializeAndTrimRequests) {
  StorageFixture f(with_backend());
  // 100 tokens map two pages in each space, with an entitlement of three. The cases follow from
  // that: resizing to 1 is below the two mapped pages, 5 is above the four that 256 tokens need,
  // and a Backend commit of 0 would lower its frontier from 100.
  PrivateContinuation& c = f.bind(0, 0, 100, 3);
  struct Case {
    const char* name;
    void (*run)(SequenceStorage&, PrivateContinuation&);
    const char* message;
    bool invalid_argument;
  };
  const Case cases[] = {
      {"commit beyond max_context",
       [](SequenceStorage& s, PrivateContinuation& c) { s.commit_kv(c, 257, 0); },
       "KV commit request is outside the sequence bundle", false},
      {"commit backend 0 below its frontier",
       [](SequenceStorage& s, PrivateContinuation& c) { s.commit_kv(c, 128, 0); },
       "KV committed frontier is invalid", true},
      {"commit lowers the Main frontier",
       [](SequenceStorage& s, PrivateContinuation& c) { s.commit_kv(c, 64, 99); },
       "KV committed frontier is invalid", true},
      {"materialize beyond max_context",
       [](SequenceStorage& s, PrivateContinuation& c) { s.materialize_kv(c, 300, 0); },
       "KV materialization request is outside the sequence bundle", false},
      {"trim backend beyond main", [](SequenceStorage& s, PrivateContinuation& c) { s.trim_kv(c, 64, 65); },
       "KV trim request is outside the sequence bundle", false},
      {"resize with main 0",
       [](SequenceStorage& s, PrivateContinuation& c) { s.resize_kv_entitlement(c, 0, 2); },
       "KV resize entitlement does not match the sequence bundle", true},
      {"resize without backend pages",
       [](SequenceStorage& s, PrivateContinuation& c) { s.resize_kv_entitlement(c, 3, 0); },
       "KV resize entitlement does not match the sequence bundle", true},
      {"resize below the mapped pages",
       [](SequenceStorage& s, PrivateContinuation& c) { s.resize_kv_entitlement(c, 1, 2); },
       "KV entitlement is smaller than mapped pages", true},
      {"resize beyond the space",
       [](SequenceStorage& s, PrivateContinuation& c) { s.resize_kv_entitlement(c, 5, 2); },
       "KV entitlement is smaller than mapped pages", true},
  };
  // The cases share one fixture, which works only because each refused request leaves it
  // unchanged.
  for (const Case& k : cases) {
    const auto before = snapshot(f);
    if (k.invalid_argument) {
      expect_error<std::invalid_argument>([&] { k.run(f.storage, c); }, k.message);
    } else {
      expect_error<std::logic_error>([&] { k.run(f.storage, c); }, k.message);
    }
    EXPECT_EQ(snapshot(f), before) << k.name;
  }
  {
    // A Backend page that cannot take more coverage stops the Main commit too.
    LogicalKvPageSlot& tail = page(f.backend, c.bundle.backend, 1);
    // Without the writer mark, page 1 cannot grow from 36 to 46 covered tokens. Main could commit
    // 120 by itself, so the equal snapshot shows that Backend is checked before Main is changed.
    tail.writer = false;
    const auto before = snapshot(f);
    expect_error<std::invalid_argument>([&] { f.storage.commit_kv(c, 120, 110); },
                                        "logical KV committed coverage is not monotonic");
    EXPECT_EQ(snapshot(f), before);
    tail.writer = true;
  }
  {
    // A Backend page pinned as a copy source stops the Main trim too.
    LogicalKvPageSlot& tail = page(f.backend, c.bundle.backend, 1);
    // Trimming Backend to 40 tokens would release page 1, which the pin forbids; Main must keep
    // its two pages as well.
    tail.pin_count = 1;
    const auto before = snapshot(f);
    expect_error<std::logic_error>([&] { f.storage.trim_kv(c, 50, 40); },
                                   "KV truncate would partially release a protected page");
    EXPECT_EQ(snapshot(f), before);
    tail.pin_count = 0;
  }
  // 250 tokens need four pages against an entitlement of three. Only the start of the message is
  // compared, since more detail may follow the token count.
  try {
    f.storage.materialize_kv(c, 250, 0);
    ADD_FAILURE() << "coverage beyond the entitlement was mapped";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("KV coverage exceeds active entitlement: tokens=250", 0), 0u);
  }

  // 150 and 140 tokens each need three pages, exactly the entitlement. The trim to 70 and 65 then
  // leaves two pages in both spaces, the second one barely used.
  f.storage.materialize_kv(c, 150, 140);
  f.storage.commit_kv(c, 150, 140);
  EXPECT_EQ(f.main.table.slot_at(c.bundle.main.slot).committed_frontier, 150u);
  EXPECT_EQ(f.backend.table.slot_at(c.bundle.backend.slot).committed_frontier, 140u);
  f.storage.trim_kv(c, 70, 65);
  EXPECT_EQ(f.main.table.mapped_pages(c.bundle.main), 2u);
  EXPECT_EQ(f.backend.table.mapped_pages(c.bundle.backend), 2u);

  // An exact entitlement leaves no reservation; a too large one is refused
  // by the cache and changes nothing.
  f.storage.resize_kv_entitlement(c, 2, 2);
  EXPECT_EQ(f.main.table.slot_at(c.bundle.main.slot).reservation.pages(), 0u);
  f.bind(1, 1, 64, 3);
  f.bind(2, 2, 64, 2);  // both pools: 7 of 8 pages live or reserved
  const auto before = snapshot(f);
  // One page is left in each pool. Growing Main from 2 to 4 pages needs two, so the cache refuses.
  // In the next call Main needs one and fits, but Backend needs two, and the page gained for Main
  // must be given back.
  EXPECT_THROW(f.storage.resize_kv_entitlement(c, 4, 2), std::bad_alloc);
  EXPECT_EQ(snapshot(f), before);
  // Main fits, Backend does not: Main keeps its old reservation.
  EXPECT_THROW(f.storage.resize_kv_entitlement(c, 3, 4), std::bad_alloc);
  EXPECT_EQ(snapshot(f), before);
  // Backend coverage beyond its entitlement is refused before Main maps.
  EXPECT_THROW(f.storage.materialize_kv(c, 129, 129), std::invalid_argument);
  EXPECT_EQ(snapshot(f), before);
}

// Without a Backend space the MTP mapping is an empty value with no cache and a null row, not an
// error, so callers can pass it on. Main has no such fallback: once inactive, asking for its
// mapping throws. An inactive bundle can still be released, and its pages return to the cache.
TEST_F(KvBundleTest, ExecutionMappingsAndRelease) {
  StorageFixture plain;
  PrivateContinuation& p = plain.bind(0, 1);
  const PagedKvExecutionMapping empty = plain.storage.mtp_kv_execution_mapping(p);
  EXPECT_EQ(empty.cache, nullptr);
  EXPECT_EQ(empty.row.data, 0u);
  EXPECT_EQ(empty.row.ne[0], 1);
  const PagedKvExecutionMapping main = plain.storage.kv_execution_mapping(p);
  EXPECT_EQ(main.cache, &plain.main.pool.cache);
  EXPECT_NE(main.row.data, 0u);
  plain.storage.deactivate_kv_bundle(p);
  expect_error<std::logic_error>([&] { plain.storage.kv_execution_mapping(p); },
                                 "sequence has no active KV execution mapping");
  plain.storage.release_kv_bundle(p);
  EXPECT_FALSE(p.bundle.present);
  EXPECT_EQ(plain.main.pool.cache.live_pages() + plain.main.pool.cache.reserved_pages(), 0u);

  StorageFixture mtp(with_backend());
  PrivateContinuation& m = mtp.bind(0, 2);
  EXPECT_EQ(mtp.storage.mtp_kv_execution_mapping(m).cache, &mtp.backend.pool.cache);
  // Only Backend is made inactive here. A space that exists but is not active is an error, unlike
  // the absent space above.
  mtp.backend.table.deactivate(m.bundle.backend);
  expect_error<std::logic_error>([&] { mtp.storage.mtp_kv_execution_mapping(m); },
                                 "sequence has no active MTP KV execution mapping");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
