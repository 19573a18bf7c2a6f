/*
 * Checks the counts and summaries that sequence storage reports about its owners, from checkpoint
 * frontiers to Device pages, Host bytes and StateImages. Tests build continuations or shared
 * prefixes through StorageFixture, edit the live slots directly, such as a reference count or a
 * replica flag, and compare the result with hand-computed values. Pages hold 64 tokens, so a
 * frontier's page count is the frontier divided by 64, rounded up. The edits change live state, so
 * some are put back before the next expectation.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/storage/context/pressure_state_actions.h"
#include "storage_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace owner_accounting_test {

using testing::expect_error;
using testing::StorageFixture;
using testing::StorageOptions;

class OwnerAccountingTest : public drelix::testing_support::HostRuntimeTest {};

// Returns the live slot of the i-th page in the space, not a copy, so a write through it changes
// what later queries count. Setting reference_count to 2 stands for a second holder without
// building one.
LogicalKvPageSlot& page(StorageFixture& f, const KvAddressSpaceHandle& h, std::uint32_t i) {
  return f.main.store.slot(f.main.table.page_at(h, i));
}

// Copies the first `count` pages of the space into one Host KV extent and
// publishes it, as a completed Device-to-Host move does.
void move_to_host(StorageFixture& f, const KvAddressSpaceHandle& h, std::uint32_t count) {
  // Members go in page order under a single reservation, so three pages end up in one extent
  // rather than three.
  std::vector<LogicalKvPageHandle> members;
  for (std::uint32_t i = 0; i < count; ++i) members.push_back(f.main.table.page_at(h, i));
  auto reservation = f.extents.reserve(f.main.store, members);
  ASSERT_TRUE(reservation);
  // Publishing adds the Host copies and leaves the Device ones in place; a test that wants
  // Host-only pages still has to call drop_device_replica.
  f.extents.publish_extent(*reservation);
}

TEST_F(OwnerAccountingTest, CheckpointSummaryFrontiersByDecodeBackend) {
  struct Case {
    DecodeBackend backend;
    std::uint32_t frontier;
    std::uint32_t backend_frontier;
    std::uint32_t backend_pages;
  };
  // With mtp the backend KV trails the frontier by one token: 65 gives 64 and one page, and 1
  // gives 0 and no page. With dflash it keeps pace, so 65 tokens take ceil(65 / 64) = 2 pages. The
  // ordinary and dflash2 backends report zero for both.
  const Case cases[] = {{DecodeBackend::mtp, 1, 0, 0},
                        {DecodeBackend::mtp, 65, 64, 1},
                        {DecodeBackend::dflash, 65, 65, 2},
                        {DecodeBackend::ordinary, 65, 0, 0},
                        {DecodeBackend::dflash2, 65, 0, 0}};
  for (const Case& k : cases) {
    StorageOptions o;
    o.decode = k.backend;
    StorageFixture f(o);
    PrivateContinuation& c = f.bind(0, 0, k.frontier);
    const CheckpointSummary s =
        f.storage.checkpoint_summary(c, CheckpointKey{0, k.frontier, 0}, c.primary, c.endpoint_work);
    EXPECT_EQ(s.backend_kv_frontier, k.backend_frontier) << k.frontier;
    EXPECT_EQ(s.backend_kv_pages, k.backend_pages) << k.frontier;
    EXPECT_EQ(s.main_kv_frontier, k.frontier);
    EXPECT_EQ(s.main_kv_pages, k.frontier == 1 ? 1u : 2u);
    EXPECT_EQ(s.prefix, (PrefixKey{k.frontier + 1, 2ull * k.frontier + 1, k.frontier,
                                   static_cast<std::uint32_t>(k.backend) | 7u << 8 | 9u << 16}));
    EXPECT_EQ(s.residency, 0);
    EXPECT_FALSE(s.shared);
  }
}

TEST_F(OwnerAccountingTest, CheckpointSummaryRefusals) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0, 100);
  const StateImageHandle image = c.primary;
  PrefillWork work;
  work.tokens = 100;
  expect_error<std::logic_error>(
      [&] {
        f.storage.checkpoint_summary(c, {0, 0, 0}, image, work);
      },
      "checkpoint summary has an empty frontier");
  expect_error<std::logic_error>(
      [&] {
        f.storage.checkpoint_summary(c, {0, 99, 0}, image, work);
      },
      "checkpoint rebuild work does not match its frontier");
  // 101 differs from the 100 tokens of work too, yet the identity bound is what gets reported, so
  // that check has to come before the work comparison.
  expect_error<std::out_of_range>(
      [&] {
        f.storage.checkpoint_summary(c, {0, 101, 0}, image, work);
      },
      "prefix shortlist frontier exceeds resident identity");
  expect_error<std::logic_error>(
      [&] {
        f.storage.checkpoint_summary(c, {0, 100, 0}, StateImageHandle{}, work);
      },
      "checkpoint summary has a stale StateImage");
  // The handle is still valid, which sets this apart from the stale case above; what is gone is
  // the image's one published copy. The flag is restored before the address-space case so that
  // each refusal has a single cause.
  f.state.store.slot(image).device_present = false;
  expect_error<std::logic_error>(
      [&] {
        f.storage.checkpoint_summary(c, {0, 100, 0}, image, work);
      },
      "checkpoint StateImage has no published replica");
  f.state.store.slot(image).device_present = true;
  c.bundle.present = false;
  expect_error<std::logic_error>(
      [&] {
        f.storage.checkpoint_summary(c, {0, 100, 0}, image, work);
      },
      "checkpoint summary has no KV address space");
}

TEST_F(OwnerAccountingTest, ContinuationSummaries) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(1, 0, 100);
  PrefillWork anchor_work;
  anchor_work.tokens = 64;
  c.long_anchors.push_back(LongAnchor{f.checkpoint(1), 64, 2, anchor_work});
  // The release needs the handle, so it comes before the handles are cleared. Primary and
  // execution are emptied together, because an owner with just one of them set is refused as a
  // partial pair.
  c.endpoint_present = false;
  f.state.store.release(c.primary);
  c.primary = c.execution = StateImageHandle{};
  // Only long anchors: still a summary.
  ContinuationSummary s = f.storage.summarize_continuation(c);
  EXPECT_FALSE(s.endpoint);
  ASSERT_EQ(s.long_anchors.size(), 1u);
  // Key fields are kind, frontier and ordinal. The kind is 4 for a long anchor; the endpoint and
  // rewrite keys further down use 0 and 2.
  EXPECT_EQ(s.long_anchors[0].key, (CheckpointKey{4, 64, 2}));
  EXPECT_EQ(s.bound, 0u);

  // continuation_summary writes into storage the caller has reserved and refuses a
  // default-constructed summary; summarize_continuation needs no such preparation.
  ContinuationSummary unreserved;
  expect_error<std::logic_error>([&] { f.storage.continuation_summary(c, unreserved); },
                                 "continuation summary backing was not reserved");
  c.rewrite_checkpoint.rewrite = true;
  expect_error<std::logic_error>([&] { f.storage.summarize_continuation(c); },
                                 "rewrite checkpoint has no StateImage");
  c.rewrite_checkpoint.rewrite = false;
  c.long_anchors[0].ordinal = 3;  // beyond the two configured slots
  expect_error<std::logic_error>([&] { f.storage.summarize_continuation(c); },
                                 "long-anchor ordinal is outside configured slots");
  // With the endpoint, the rewrite flag and now the anchors gone, nothing is left to summarize,
  // and that is an error rather than an empty result.
  c.long_anchors.clear();
  expect_error<std::logic_error>([&] { f.storage.summarize_continuation(c); },
                                 "private continuation has no checkpoint");

  PrivateContinuation& bound = f.bind(2, 1, 100);
  bound.rewrite = f.checkpoint(1);
  bound.rewrite_present = true;
  PrefillWork rewrite_work;
  rewrite_work.tokens = 70;
  bound.rewrite_checkpoint = RewriteCheckpoint{true, true, 70, rewrite_work};
  s = f.storage.summarize_continuation(bound);
  ASSERT_TRUE(s.endpoint && s.rewrite);
  EXPECT_EQ(s.endpoint->key, (CheckpointKey{0, 100, 0}));
  EXPECT_EQ(s.rewrite->key, (CheckpointKey{2, 70, 0}));
  EXPECT_EQ(s.bound, 1u);
}

TEST_F(OwnerAccountingTest, OwnerResourcesCountWhatDroppingWouldFree) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0, 100, 4);  // 2 mapped pages, 2 reserved
  ContextResources expected;
  expected.state_images = 1;
  expected.main_kv_pages = 4;
  EXPECT_EQ(f.storage.sequence_owner_resources(c), expected);
  // A page another space also holds counts for neither.
  page(f, c.bundle.main, 1).reference_count = 2;
  expected.main_kv_pages = 3;
  EXPECT_EQ(f.storage.sequence_owner_resources(c), expected);
  page(f, c.bundle.main, 1).reference_count = 1;

  // Retained and inactive: no reserved pages. An image with both replicas
  // counts once in each class.
  PrivateContinuation& r = f.retain(1, 1, 100);
  StateImageSlot& image = f.state.store.slot(r.primary);
  image.host = *f.state.pool.acquire();
  image.host_present = true;
  expected = ContextResources{};
  expected.state_images = 1;
  expected.host_state_images = 1;
  expected.main_kv_pages = 2;
  EXPECT_EQ(f.storage.sequence_owner_resources(r), expected);

  // A rewrite checkpoint someone else also references is not the owner's.
  r.rewrite = f.checkpoint(2);
  r.rewrite_present = true;
  EXPECT_EQ(f.storage.sequence_owner_resources(r), expected);
  // At one reference the rewrite is the owner's alone, so it joins the primary: 1 + 1 = 2
  // StateImages.
  f.state.store.slot(r.rewrite).checkpoint_references = 1;
  expected.state_images = 2;
  EXPECT_EQ(f.storage.sequence_owner_resources(r), expected);

  // Primary is still set, so emptying execution leaves half a pair, and the census throws rather
  // than count it.
  r.execution = StateImageHandle{};
  expect_error<std::logic_error>([&] { f.storage.sequence_owner_resources(r); },
                                 "sequence owner has a partial primary StateImage pair");
}

TEST_F(OwnerAccountingTest, HostReplicasCountOnePageStrideEach) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(0, 0, 192);  // three full pages
  move_to_host(f, c.bundle.main, 3);
  const std::uint64_t stride = f.host_layout.page_stride;
  const ContextResources owner = f.storage.sequence_owner_resources(c);
  EXPECT_EQ(owner.host_kv_bytes, 3 * stride);
  // The Device copies are still there, so the same three pages count in both classes at once.
  EXPECT_EQ(owner.main_kv_pages, 3u);
  EXPECT_EQ(f.storage.checkpoint_exclusive_host_bytes(f.main.table, c.bundle.main, 192), 3 * stride);
  // F = 150: the third page holds 64 committed tokens, not its share of 22.
  EXPECT_EQ(f.storage.checkpoint_exclusive_host_bytes(f.main.table, c.bundle.main, 150), 2 * stride);
  EXPECT_EQ(f.storage.resource_usage().host_kv_bytes, 3 * stride);

  // A stale extent is refused.
  LogicalKvPageSlot& first = page(f, c.bundle.main, 0);
  // The page now names a generation its extent does not have. The census throws instead of adding
  // bytes for an extent it cannot match.
  first.host_replica.extent.generation += 1;
  expect_error<std::invalid_argument>([&] { f.storage.sequence_owner_resources(c); },
                                      "Host KV extent is stale");
}

// An owner whose pages share one three-page Host extent, two of them on the
// Host alone: releasing it gives back exactly what its census counted, in
// Device pages and in Host KV bytes.
TEST_F(OwnerAccountingTest, AReleasedOwnerFreesWhatItsCensusCounted) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(0, 0, 192);
  move_to_host(f, c.bundle.main, 3);
  // Two of the three pages lose their Device copy, which leaves 3 - 2 = 1 Device page to count,
  // while the Host bytes stay at three strides.
  for (std::uint32_t i = 0; i < 2; ++i)
    ASSERT_TRUE(f.main.store.drop_device_replica(f.main.table.page_at(c.bundle.main, i)));
  const ContextResources planned = f.storage.sequence_owner_resources(c);
  EXPECT_EQ(planned.main_kv_pages, 1u);
  EXPECT_EQ(planned.host_kv_bytes, 3 * f.host_layout.page_stride);
  const ContextResources before = f.storage.resource_usage();
  ASSERT_TRUE(f.storage.is_continuation_releasable(0));
  f.storage.retire_continuation(0);
  const ContextResources after = f.storage.resource_usage();
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, planned.main_kv_pages);
  EXPECT_EQ(before.host_kv_bytes - after.host_kv_bytes, planned.host_kv_bytes);
  // The extent's last member went with the owner, so its bytes return to zero; a leaked extent
  // would still show three strides here.
  EXPECT_EQ(after.host_kv_bytes, 0u);
}

TEST_F(OwnerAccountingTest, SharedPrefixSummaryAndResources) {
  StorageFixture f;
  // Slot 0, three pins and 64 tokens, which is exactly one full page; the pins come back below as
  // pin_count.
  SharedPrefix& s = f.publish_shared(0, 3, 64);
  s.backend_frontier = 0;
  const SharedPrefixSummary summary = f.storage.shared_prefix_summary(s);
  EXPECT_EQ(summary.checkpoint.key, (CheckpointKey{3, 64, 0}));
  EXPECT_TRUE(summary.checkpoint.shared);
  EXPECT_EQ(summary.checkpoint.prefix, s.key);
  EXPECT_EQ(summary.pin_count, 3u);
  ContextResources expected;
  expected.state_images = 1;
  expected.main_kv_pages = 1;
  EXPECT_EQ(f.storage.shared_owner_resources(s), expected);
  // Also referenced by a private continuation: the image stays when the
  // prefix goes.
  f.state.store.slot(s.checkpoint).checkpoint_references = 2;
  expected.state_images = 0;
  EXPECT_EQ(f.storage.shared_owner_resources(s), expected);
  // A published prefix holds a reference itself, so a count of zero contradicts its existence and
  // is refused, not treated as an image without an owner.
  f.state.store.slot(s.checkpoint).checkpoint_references = 0;
  expect_error<std::logic_error>([&] { f.storage.shared_owner_resources(s); },
                                 "shared prefix StateImage has no checkpoint reference");
  s.key_present = false;
  expect_error<std::logic_error>([&] { f.storage.shared_prefix_summary(s); },
                                 "shared-prefix summary source is incomplete");
}

TEST_F(OwnerAccountingTest, CheckpointPageCensus) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(0, 0, 130);  // pages of 64, 64, 2 tokens
  const KvAddressSpaceHandle h = c.bundle.main;
  const KvAddressSpaceTable& t = f.main.table;
  const SequenceStorage& s = f.storage;
  // The requirement concerns the page that the frontier cuts through. At 128 no page is cut; at
  // 100 page 1 is cut after 36 tokens, but with a single holder it costs nothing.
  EXPECT_EQ(s.checkpoint_kv_requirement(t, h, 128), 0u);
  EXPECT_EQ(s.checkpoint_kv_requirement(t, h, 100), 0u);
  EXPECT_EQ(s.checkpoint_device_pages(t, h, 100), 2u);
  EXPECT_EQ(s.checkpoint_device_pages(t, h, 0), 0u);
  // With a second holder the cut page costs one page at 100, whereas 128 still ends on a page
  // boundary.
  page(f, h, 1).reference_count = 2;
  EXPECT_EQ(s.checkpoint_kv_requirement(t, h, 128), 0u);  // whatever the sharing
  EXPECT_EQ(s.checkpoint_kv_requirement(t, h, 100), 1u);
  EXPECT_EQ(s.checkpoint_shared_device_pages(t, h, 100), 1u);
  EXPECT_EQ(s.checkpoint_shared_full_pages(t, h, 100), 0u);  // the partial page does not count
  // At 100 page 0 is the one full page and has a single holder; at 128 page 1 is full as well, and
  // shared.
  EXPECT_EQ(s.checkpoint_shared_full_pages(t, h, 128), 1u);
  // With its Device flag off the shared page is counted on the Host side; the requirement at 100
  // stays 1 wherever the page resides.
  page(f, h, 1).device_present = false;
  EXPECT_EQ(s.checkpoint_shared_host_pages(t, h, 128), 1u);
  EXPECT_EQ(s.checkpoint_kv_requirement(t, h, 100), 1u);
  page(f, h, 1).device_present = true;
  page(f, h, 1).reference_count = 1;

  // 193 tokens need four pages, one more than the three mapped for 130.
  expect_error<std::logic_error>([&] { s.checkpoint_device_pages(t, h, 193); },
                                 "checkpoint KV requirement exceeds address membership");
  expect_error<std::logic_error>([&] { s.checkpoint_kv_requirement(t, h, 193); },
                                 "checkpoint KV requirement exceeds address membership");
  expect_error<std::invalid_argument>([&] { s.checkpoint_device_pages(t, KvAddressSpaceHandle{}, 10); },
                                      "KV address-space handle is stale");
  // Unlike the two queries above, this one does not throw past the membership; with no Host
  // replica in the space it returns zero.
  EXPECT_EQ(s.checkpoint_exclusive_host_bytes(t, h, 193), 0u);
}

TEST_F(OwnerAccountingTest, FitsDeficitAndGuidance) {
  StorageFixture f;
  f.bind(0, 0, 100, 3);  // 1 lane, 1 StateImage, 3 Main KV pages in use
  const ContextResources capacity = f.storage.capacity_totals();
  EXPECT_EQ(capacity.lanes, 3u);
  EXPECT_EQ(capacity.state_images, 3u);
  EXPECT_EQ(capacity.main_kv_pages, 8u);
  EXPECT_EQ(capacity.host_state_images, 2u);
  ContextResources need;
  // 3 in use + 5 = 8 fills the capacity exactly and still fits. With 6 the sum is 9, and the one
  // page over is the deficit; a class with room reports zero, not a negative number.
  need.main_kv_pages = 5;
  EXPECT_TRUE(f.storage.fits_resources(need));
  EXPECT_EQ(f.storage.resource_deficit(need), ContextResources{});
  need.main_kv_pages = 6;
  EXPECT_FALSE(f.storage.fits_resources(need));
  ContextResources deficit;
  deficit.main_kv_pages = 1;
  EXPECT_EQ(f.storage.resource_deficit(need), deficit);
  ContextResources released;
  released.main_kv_pages = 3;
  ContextResources consumed;
  // 3 in use + (6 + 1 - 3) - 8 = -1: the planned releases cover the need, and the result is
  // clamped at zero.
  consumed.main_kv_pages = 1;
  EXPECT_EQ(f.storage.pressure_guidance_resources(need, released, consumed), ContextResources{});
  consumed.main_kv_pages = 4;  // 3 in use + (6 + 4 - 3) - 8
  deficit.main_kv_pages = 2;
  EXPECT_EQ(f.storage.pressure_guidance_resources(need, released, consumed), deficit);

  // A requirement beyond a class's capacity never fits, even on an idle
  // Program.
  StorageFixture idle;
  // One byte over the Host KV capacity, then four lanes against three. Nothing is in use, so the
  // refusal comes from capacity alone.
  ContextResources huge;
  huge.host_kv_bytes = idle.storage.capacity_totals().host_kv_bytes + 1;
  EXPECT_FALSE(idle.storage.fits_resources(huge));
  huge = ContextResources{};
  huge.lanes = 4;
  EXPECT_FALSE(idle.storage.fits_resources(huge));
}

TEST_F(OwnerAccountingTest, PressureStateActionTargets) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0);
  SharedPrefix& s = f.publish_shared(0, 0);
  c.rewrite = f.checkpoint(1);
  c.rewrite_present = true;
  c.rewrite_checkpoint.rewrite = true;
  struct Case {
    std::uint8_t action;
    bool private_owner;
    bool shared_owner;
    std::optional<StateImageHandle> target;
    const char* message;
  };
  // A null message marks a row that must return its target, any other a row that must throw.
  // Actions 2 and 6 pick images of the private owner, 8 that of the shared one, and 0 returns
  // nullopt. Actions 3 and 7 are given just the wrong kind of owner, and 10 is refused although
  // both are present.
  const Case cases[] = {
      {0, true, true, std::nullopt, nullptr},
      {2, true, false, c.primary, nullptr},
      {6, true, false, c.rewrite, nullptr},
      {8, false, true, s.checkpoint, nullptr},
      {3, false, true, std::nullopt, "private pressure State action targets a shared owner"},
      {7, true, false, std::nullopt, "shared pressure State action targets a private owner"},
      {10, true, true, std::nullopt, "pressure StateImage action is invalid"},
  };
  for (const Case& k : cases) {
    auto run = [&] {
      return pressure_state_action_target(k.action, k.private_owner ? &c : nullptr,
                                          k.shared_owner ? &s : nullptr);
    };
    if (k.message == nullptr) {
      // A uint8_t would print as a character, so the action is cast to int for the failure text.
      EXPECT_EQ(run(), k.target) << int(k.action);
    } else {
      expect_error<std::logic_error>(run, k.message);
    }
  }
  // The handle stays set and just the flag is cleared: presence decides, so action 4 must not
  // return a leftover handle.
  c.rewrite_present = false;
  expect_error<std::logic_error>([&] { pressure_state_action_target(4, &c, nullptr); },
                                 "pressure rewrite StateImage disappeared");
}

}  // namespace owner_accounting_test
}  // namespace
}  // namespace drelix::models::qwen3_5
