#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "storage_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::StorageFixture;

class StateBindingTest : public drelix::testing_support::HostRuntimeTest {};

// Makes c continue from a copy-on-write fork of `source`.
StateImageHandle fork_from(StorageFixture& f, PrivateContinuation& c, const StateImageHandle& source,
                           ForkSource kind) {
  StateImageStore& store = f.state.store;
  if (store.is_live(c.execution)) store.release(c.execution);
  const StateImageHandle fork = *store.reserve_device_destination();
  bind_fork(store, source, fork);
  c.primary = source;
  c.execution = fork;
  c.fork_pending = true;
  c.fork_source = kind;
  return fork;
}

TEST_F(StateBindingTest, ExecutionBindingAndHiddenViews) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0);
  StateImageStore& store = f.state.store;
  const std::uint32_t own = store.device_slot(c.execution);
  EXPECT_EQ(f.storage.active_state_binding(c), (ExecutionSlots{own, own}));

  const StateImageHandle source = f.checkpoint(0);
  const StateImageHandle fork = fork_from(f, c, source, ForkSource::owned);
  EXPECT_EQ(f.storage.active_state_binding(c),
            (ExecutionSlots{store.device_slot(source), store.device_slot(fork)}));
  EXPECT_TRUE(f.storage.has_busy_active_continuation());
  f.storage.bind_continuation_hidden(c);
  // While the fork is pending the next round reads the source's row.
  EXPECT_EQ(c.execution_hidden.data,
            f.state.slots.hidden_row(static_cast<std::int32_t>(store.device_slot(source))).data);
  EXPECT_EQ(c.rewrite_hidden.data, 0u);

  c.execution = StateImageHandle{};
  expect_error<std::logic_error>([&] { f.storage.active_state_binding(c); },
                                 "sequence has no active StateImage binding");
  expect_error<std::logic_error>([&] { commit_fork(store, source, source); },
                                 "StateImage fork commit is invalid");
}

TEST_F(StateBindingTest, ForkSettlement) {
  struct Case {
    const char* name;
    ForkSource kind;
    bool anchored;  // a long anchor of the continuation keeps the source
    bool source_survives;
  };
  for (const Case& k : {Case{"owned, unreferenced", ForkSource::owned, false, false},
                        Case{"borrowed, unreferenced", ForkSource::borrowed, false, true},
                        Case{"owned, kept by a long anchor", ForkSource::owned, true, true}}) {
    StorageFixture f;
    PrivateContinuation& c = f.bind(0, 1);
    StateImageStore& store = f.state.store;
    const StateImageHandle source = f.checkpoint(k.anchored ? 1 : 0);
    if (k.anchored) c.long_anchors.push_back(LongAnchor{source, 40, 1, PrefillWork{}});
    const StateImageHandle fork = fork_from(f, c, source, k.kind);

    f.hooks.transaction = true;
    const auto before = snapshot(f);
    expect_error<std::logic_error>([&] { f.storage.settle_state_fork(c); },
                                   "StateImage Fork settlement overlaps a resource transaction");
    EXPECT_EQ(snapshot(f), before) << k.name;
    f.hooks.transaction = false;

    f.storage.settle_state_fork(c);
    EXPECT_FALSE(c.fork_pending) << k.name;
    EXPECT_EQ(c.fork_source, ForkSource::none) << k.name;
    EXPECT_EQ(c.primary, fork) << k.name;
    EXPECT_EQ(c.execution, fork) << k.name;
    EXPECT_FALSE(store.slot(fork).binding) << k.name;
    EXPECT_EQ(store.is_live(source), k.source_survives) << k.name;
    if (k.source_survives) {
      EXPECT_EQ(store.slot(source).source_bindings, 0u) << k.name;
    }
    EXPECT_EQ(c.execution_hidden.data,
              f.state.slots.hidden_row(static_cast<std::int32_t>(store.device_slot(fork))).data);
    // Without a pending fork, settlement changes nothing.
    const auto settled = snapshot(f);
    f.storage.settle_state_fork(c);
    EXPECT_EQ(snapshot(f), settled) << k.name;
  }
}

TEST_F(StateBindingTest, EntitlementMaterializesExactly) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0);  // owns its one Active image
  EXPECT_TRUE(f.storage.owns_state_image(c, c.primary));
  const auto before = snapshot(f);
  f.storage.check_state_entitlement(c, 1);
  EXPECT_EQ(snapshot(f), before);
  for (std::uint32_t n : {0u, 3u}) {
    const char* message = n == 0 ? "sequence StateImage entitlement is inconsistent"
                                 : "sequence StateImage reservation is not a single destination";
    expect_error<std::logic_error>([&] { f.storage.check_state_entitlement(c, n); }, message);
    EXPECT_EQ(snapshot(f), before);
  }
  f.storage.check_state_entitlement(c, 2);
  ASSERT_TRUE(c.reserved_destination_present);
  EXPECT_EQ(f.state.store.slot(c.reserved_destination).state, StateImageState::recycled);
  EXPECT_EQ(f.storage.owned_state_image_resources(c).state_images, 2u);
  expect_error<std::logic_error>([&] { f.storage.check_state_entitlement(c, 3); },
                                 "sequence StateImage reservation is not a single destination");

  // No Device slot left: std::bad_alloc, nothing reserved.
  PrivateContinuation& d = f.bind(1, 1);
  ASSERT_EQ(f.state.store.free_device_slot_count(), 0u);
  const auto full = snapshot(f);
  EXPECT_THROW(f.storage.check_state_entitlement(d, 2), std::bad_alloc);
  EXPECT_EQ(snapshot(f), full);
}

TEST_F(StateBindingTest, MaterializationPathStates) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0);
  const StateImageHandle anchor = f.checkpoint(2);
  c.long_anchors.push_back(LongAnchor{anchor, 64, 1, PrefillWork{}});
  c.long_anchors.push_back(LongAnchor{anchor, 90, 2, PrefillWork{}});
  c.rewrite = f.checkpoint(1);
  c.rewrite_present = true;
  const SelectedCheckpoint selected{4, 90, 2};

  EXPECT_EQ(f.storage.materialization_path_state(c, 1, std::nullopt), c.primary);
  EXPECT_EQ(f.storage.materialization_path_state(c, 3, std::nullopt), c.rewrite);
  EXPECT_EQ(f.storage.materialization_path_state(c, 4, selected), anchor);
  struct Refusal {
    std::uint8_t path;
    std::optional<SelectedCheckpoint> selected;
    const char* message;
  };
  for (const Refusal& r :
       {Refusal{4, SelectedCheckpoint{2, 90, 0}, "long-anchor materialization has no selected checkpoint"},
        Refusal{4, std::nullopt, "long-anchor materialization has no selected checkpoint"},
        Refusal{4, SelectedCheckpoint{4, 91, 2}, "materialization path has no selected StateImage"},
        Refusal{0, std::nullopt, "materialization path has no selected StateImage"},
        Refusal{5, std::nullopt, "materialization path has no selected StateImage"}}) {
    expect_error<std::logic_error>([&] { f.storage.materialization_path_state(c, r.path, r.selected); },
                                   r.message);
  }

  // Only anchors beyond the target frontier are consumed: target 64 consumes
  // the anchor at 90, not the one at 64, so the image stays referenced.
  EXPECT_EQ(f.storage.consume_state_references(c, 4, false, selected, 64), 1u);
  EXPECT_TRUE(f.storage.materialization_state_source(c, 4, false, selected, 64));
  EXPECT_EQ(f.storage.consume_state_references(c, 4, false, selected, 10), 2u);
  EXPECT_FALSE(f.storage.materialization_state_source(c, 4, false, selected, 10));
  EXPECT_EQ(f.storage.consume_state_references(c, 2, true, std::nullopt, 10), 1u);
  f.state.store.slot(anchor).checkpoint_references = 1;
  expect_error<std::logic_error>([&] { f.storage.consume_state_references(c, 4, false, selected, 10); },
                                 "selected StateImage reference inventory is inconsistent");

  c.endpoint_present = false;
  expect_error<std::logic_error>([&] { f.storage.materialization_path_state(c, 1, std::nullopt); },
                                 "private endpoint StateImage is stale");
  // The Active image is owned; the anchor is shared with someone else.
  f.state.store.slot(anchor).checkpoint_references = 3;
  EXPECT_FALSE(f.storage.owns_state_image(c, anchor));
}

TEST_F(StateBindingTest, RewriteCheckpointReuseNeedsTheResidentPrefix) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0, 100);
  frontend::FrontendPrompt::Impl prompt;
  for (std::int32_t i = 0; i < 100; ++i) prompt.ids.push_back(i + 5);
  frontend::fill_text_positions(prompt);
  build_resident_prefix_identity(c.identity, prompt);
  c.candidate_tokens = prompt.ids;
  c.rewrite = f.checkpoint(1);
  c.rewrite_present = true;
  c.rewrite_checkpoint = RewriteCheckpoint{true, false, 80, PrefillWork{}};

  EXPECT_TRUE(f.storage.can_reuse_rewrite_checkpoint(prompt, 80, c, 0, 0));
  EXPECT_TRUE(f.storage.can_reuse_rewrite_checkpoint(prompt, 70, c, 2, 80));
  EXPECT_FALSE(f.storage.can_reuse_rewrite_checkpoint(prompt, 90, c, 2, 80));
  EXPECT_FALSE(f.storage.can_reuse_rewrite_checkpoint(prompt, 70, c, 1, 80));
  prompt.ids[79] = 0;  // differs inside the rewrite frontier
  EXPECT_FALSE(f.storage.can_reuse_rewrite_checkpoint(prompt, 80, c, 0, 0));
  prompt.ids[79] = 84;
  c.rewrite_checkpoint.rewrite = false;
  EXPECT_FALSE(f.storage.can_reuse_rewrite_checkpoint(prompt, 80, c, 0, 0));
}

TEST_F(StateBindingTest, ResetBeforeAFreshStart) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(0, 0);
  c.committed_frontier = 5;
  c.mtp_frontier = 6;
  for (int i = 2; i < 5; ++i) f.write_scalar(i, 9);
  f.storage.reset_state_image(c);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(f.read_scalar(i), 0);
  EXPECT_EQ(c.committed_frontier + c.mtp_frontier + c.dflash_frontier, 0u);
  EXPECT_NE(c.execution_hidden.data, 0u);

  fork_from(f, c, f.checkpoint(0), ForkSource::owned);
  expect_error<std::logic_error>([&] { f.storage.reset_state_image(c); },
                                 "StateImage reset requires a private mutable destination");
  c.execution = StateImageHandle{};
  expect_error<std::logic_error>([&] { f.storage.reset_state_image(c); },
                                 "pre-reset StateImage reservation is missing");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
