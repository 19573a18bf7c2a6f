/*
 * Checks that dropping a checkpoint from a retained continuation frees what was projected for it.
 * project_checkpoint_drop works out the effect of a key list and gives no result for an impossible
 * one, drop_private_checkpoint carries out a single drop and throws where it cannot, and
 * continuation_pressure_options offers the single drops with their gains. The tests run the
 * projection first and then compare it with the resources, page counts and frontiers left by the
 * real drop.
 */
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop_list.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "storage_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::StorageFixture;

class CheckpointDropTest : public drelix::testing_support::HostRuntimeTest {};

constexpr CheckpointKey kEndpoint{0, 130, 0};
// Kind 4 names a long anchor; frontier 64 and ordinal 1 must both match the LongAnchor pushed
// below, or the key finds nothing.
constexpr CheckpointKey kAnchor{4, 64, 1};

// A retained continuation of 130 tokens (endpoint) with a long anchor at 64
// whose image only the anchor holds.
PrivateContinuation& retained_with_anchor(StorageFixture& f) {
  PrivateContinuation& c = f.retain(0, 0, 130);
  f.state.store.freeze_active(c.primary);
  c.long_anchors.push_back(LongAnchor{f.checkpoint(1), 64, 1, PrefillWork{1, 64}});
  return c;
}

// Subtracts field by field. Pass the reading from before the drop as a, so that the result is what
// the drop freed.
ContextResources minus(const ContextResources& a, const ContextResources& b) {
  return ContextResources{a.lanes - b.lanes,
                          a.state_images - b.state_images,
                          a.main_kv_pages - b.main_kv_pages,
                          a.backend_kv_pages - b.backend_kv_pages,
                          a.host_state_images - b.host_state_images,
                          a.host_kv_bytes - b.host_kv_bytes};
}

TEST_F(CheckpointDropTest, DropFreesExactlyWhatTheProjectionSays) {
  struct Case {
    CheckpointKey key;
    std::uint32_t frontier, mapped_pages;
  };
  // With the endpoint gone the anchor needs only 64 tokens, one page of 64. With the anchor gone
  // the endpoint still needs all 130, which is 64 + 64 + 2 and so three pages. Either way one
  // state image is freed.
  for (const Case& k : {Case{kEndpoint, 64, 1}, Case{kAnchor, 130, 3}}) {
    SCOPED_TRACE(static_cast<int>(k.key.kind));
    // Each case needs its own fixture, because the drop leaves the continuation with a single
    // checkpoint.
    StorageFixture f;
    PrivateContinuation& c = retained_with_anchor(f);
    const auto projection = project_checkpoint_drop(f.storage, c, std::span(&k.key, 1), HostKvPageBytes{});
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->drops, std::vector<CheckpointKey>{k.key});
    EXPECT_EQ(projection->checkpoint_count, 1u);
    EXPECT_EQ(projection->target_id, drop_list_fingerprint(projection->drops));
    const ContextResources before = f.storage.sequence_owner_resources(c);
    drop_private_checkpoint(f.storage, c, k.key);
    EXPECT_EQ(minus(before, f.storage.sequence_owner_resources(c)), projection->freed);
    EXPECT_EQ(projection->freed.state_images, 1u);
    EXPECT_EQ(f.main.table.mapped_pages(c.bundle.main), k.mapped_pages);
    EXPECT_EQ(f.main.table.slot_at(c.bundle.main.slot).committed_frontier, k.frontier);
    EXPECT_EQ(f.main.table.slot_at(c.bundle.main.slot).protected_tokens, k.frontier);
    EXPECT_EQ(c.committed_frontier, k.frontier);
    EXPECT_EQ(c.endpoint_present, k.key.kind != 0);
    EXPECT_EQ(c.long_anchors.size(), k.key.kind == 0 ? 1u : 0u);
    // The last checkpoint cannot go.
    const CheckpointKey last = k.key.kind == 0 ? kAnchor : kEndpoint;
    // One refusal, two forms: the projection comes back empty, while the drop itself throws.
    EXPECT_FALSE(project_checkpoint_drop(f.storage, c, std::span(&last, 1), HostKvPageBytes{}));
    expect_error<std::logic_error>([&] { drop_private_checkpoint(f.storage, c, last); },
                                   "checkpoint drop release dependencies changed");
  }
}

// Under pressure, every checkpoint that can go alone is offered as a drop,
// the long anchor as well as the endpoint, each with what it frees.
TEST_F(CheckpointDropTest, PressureOptionsOfferEveryDroppableCheckpoint) {
  StorageFixture f;
  PrivateContinuation& c = retained_with_anchor(f);
  const ContinuationPressureOptions options = continuation_pressure_options(f.storage, c);
  // Each drop is offered as if it were the only one. Taking both would leave no checkpoint, which
  // the projection refuses.
  ASSERT_EQ(options.drops.size(), 2u);
  for (const ContinuationPressureOptions::Drop& drop : options.drops) {
    SCOPED_TRACE(static_cast<int>(drop.key.kind));
    const auto projection = project_checkpoint_drop(f.storage, c, std::span(&drop.key, 1), HostKvPageBytes{});
    ASSERT_TRUE(projection);
    EXPECT_EQ(drop.freed, projection->freed);
  }
  EXPECT_EQ(options.drops[0].key, kEndpoint);
  EXPECT_EQ(options.drops[1].key, kAnchor);
}

TEST_F(CheckpointDropTest, ImpossibleDropsProjectToNothing) {
  StorageFixture f;
  PrivateContinuation& c = retained_with_anchor(f);
  // In order: nothing to drop, every checkpoint at once, a repeated key, then keys that miss by
  // ordinal, by frontier and by kind.
  const std::vector<std::vector<CheckpointKey>> lists = {
      {},
      {kEndpoint, kAnchor},
      {kAnchor, kAnchor},
      {CheckpointKey{4, 64, 2}},
      {CheckpointKey{0, 129, 0}},
      {CheckpointKey{3, 64, 0}},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    EXPECT_FALSE(project_checkpoint_drop(f.storage, c, list, HostKvPageBytes{}));
  }
  struct Refusal {
    CheckpointKey key;
    const char* message;
  };
  // Taken once ahead of all the refused drops and compared after the last, so a partial change by
  // any of them would show.
  const auto before = testing::snapshot(f.main);
  for (const Refusal& r : {Refusal{{4, 64, 2}, "checkpoint drop release dependencies changed"},
                           Refusal{{3, 64, 0}, "checkpoint drop release dependencies changed"}}) {
    expect_error<std::logic_error>([&] { drop_private_checkpoint(f.storage, c, r.key); }, r.message);
  }
  // A fork still reading the endpoint image stops the drop before it unlinks.
  f.state.store.slot(c.primary).source_bindings = 1;
  expect_error<std::logic_error>([&] { drop_private_checkpoint(f.storage, c, kEndpoint); },
                                 "dropped checkpoint StateImage remained pinned");
  EXPECT_TRUE(c.endpoint_present);
  EXPECT_TRUE(f.state.store.is_live(c.primary));
  EXPECT_EQ(testing::snapshot(f.main), before);
  // The binding was set by hand, so it is taken back by hand before the fixture is torn down.
  f.state.store.slot(c.primary).source_bindings = 0;
}

TEST_F(CheckpointDropTest, AnImageSharedWithTheEndpointIsNotFreed) {
  StorageFixture f;
  PrivateContinuation& c = f.retain(0, 0, 130);
  f.state.store.freeze_active(c.primary);
  // Stands for the anchor's hold on the endpoint's own image; the drop has to bring this count
  // back to 0.
  f.state.store.slot(c.primary).checkpoint_references = 1;
  c.long_anchors.push_back(LongAnchor{c.primary, 64, 1, PrefillWork{1, 64}});
  const auto projection = project_checkpoint_drop(f.storage, c, std::span(&kAnchor, 1), HostKvPageBytes{});
  ASSERT_TRUE(projection);
  // Nothing is freed: the endpoint keeps the image alive and still needs all 130 tokens of KV.
  EXPECT_EQ(projection->freed, ContextResources{});
  drop_private_checkpoint(f.storage, c, kAnchor);
  EXPECT_TRUE(f.state.store.is_live(c.primary));
  EXPECT_EQ(f.state.store.checkpoint_references(c.primary), 0u);
  EXPECT_TRUE(c.long_anchors.empty());
}

}  // namespace
}  // namespace drelix::models::qwen3_5
