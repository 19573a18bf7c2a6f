/*
 * Exercises checkpoint handling in a state image store, with hand-made Device and Host slot pools
 * instead of real memory. The tests write slot fields directly to reach a state, call one
 * store-level function and read the slots back. replica_state is read as a bit set: 1 is a Device
 * replica, 2 a Host replica, 3 both. A transfer takes two steps, first a binding that holds a
 * pending replica, then its publication, and the tests follow which image owns a Device slot
 * across both.
 */
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "kv_test_support.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace state_image_checkpoints_test {

using drelix::test_errors::expect_error;

// Three slots with no memory behind them: zeroing does nothing, so no stream or GPU buffer is
// needed here.
struct CountingDeviceSlots : DeviceStateSlots {
  std::uint32_t slot_count() const override { return 3; }
  void zero_slot(std::uint32_t, cudaStream_t) override {}
};

// A Host pool whose slots are taken by hand; release follows the generation.
struct ManualHostPool : HostStateSlots {
  std::uint32_t slot_count() const override { return 2; }
  bool release(HostStateHandle h) noexcept override {
    // A handle works once. Releasing slot 0 with {0, 1} moves its generation to 2, so the same
    // handle is refused afterwards, even if the slot is taken again. The range test stands before
    // the array reads, so slot 2 or higher never indexes past the end.
    if (refuse || h.slot >= 2 || !live[h.slot] || generation[h.slot] != h.generation) return false;
    live[h.slot] = false;
    ++generation[h.slot];
    return true;
  }
  HostStateHandle take(std::uint32_t slot) {
    live[slot] = true;
    return HostStateHandle{slot, generation[slot]};
  }
  bool live[2] = {false, false};
  std::uint32_t generation[2] = {1, 1};
  // Makes release fail before the pool changes, as needed for the failed publication test.
  bool refuse = false;
};

struct Fixture {
  CountingDeviceSlots device;
  ManualHostPool host;
  // Declared after both pools because members are constructed in order and the store is built from
  // them. Five images share three Device slots, so two images can exist without one.
  StateImageStore store{device, &host, 5};

  // A checkpoint with a Device replica, one reference and optionally a Host one.
  StateImageHandle checkpoint(bool with_host = false) {
    const StateImageHandle h = *store.allocate_active(nullptr);
    store.freeze_active(h);
    StateImageSlot& s = store.slot(h);
    s.checkpoint_references = 1;
    if (with_host) {
      s.host = host.take(0);
      s.host_present = true;
    }
    return h;
  }
};

// Starts from an image that qualifies and breaks one condition per row: it must be inactive, hold
// a Device replica alone, have exactly one reference, and have no reader and no open or pending
// transfer.
TEST(StateImageCheckpoints, RecyclableCheckpointTable) {
  Fixture f;
  const StateImageHandle h = f.checkpoint();
  EXPECT_TRUE(is_recyclable_checkpoint(f.store, h));
  struct Case {
    const char* name;
    std::function<void(StateImageSlot&)> change;
  };
  const std::vector<Case> cases = {
      {"active", [](StateImageSlot& s) { s.state = StateImageState::active; }},
      {"no Device replica", [](StateImageSlot& s) { s.device_present = false; }},
      {"Host replica", [](StateImageSlot& s) { s.host_present = true; }},
      {"two references", [](StateImageSlot& s) { s.checkpoint_references = 2; }},
      {"no reference", [](StateImageSlot& s) { s.checkpoint_references = 0; }},
      {"read by a fork", [](StateImageSlot& s) { s.source_bindings = 1; }},
      {"bound", [](StateImageSlot& s) { s.binding = true; }},
      {"pending Device", [](StateImageSlot& s) { s.pending_device_present = true; }},
      {"pending Host", [](StateImageSlot& s) { s.pending_host_present = true; }},
      {"open copy", [](StateImageSlot& s) { s.binding_id = 4; }},
  };
  StateImageSlot& s = f.store.slot(h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole slot is saved and put back so that rows do not add up; otherwise later rows would
    // be refused just because the first one left the image active.
    const StateImageSlot before = s;
    c.change(s);
    EXPECT_FALSE(is_recyclable_checkpoint(f.store, h));
    s = before;
  }
  s.checkpoint_references = 0;
  ASSERT_TRUE(f.store.release(h));
  EXPECT_FALSE(is_recyclable_checkpoint(f.store, h));
}

// Three active images use up the Device slots, so a destination that needs one is refused while
// logical ones still fit. 3 + 2 fills the five images, which is why the third logical request
// fails.
TEST(StateImageCheckpoints, LogicalDestinationNeedsNoDeviceSlot) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store.allocate_active(nullptr));
  EXPECT_FALSE(f.store.reserve_device_destination());
  const auto a = f.store.reserve_logical_destination();
  const auto b = f.store.reserve_logical_destination();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.store.slot(*a).state, StateImageState::recycled);
  EXPECT_EQ(f.store.replica_state(*a), 0);
  EXPECT_FALSE(f.store.reserve_logical_destination());
  EXPECT_TRUE(f.store.release(*a));
  EXPECT_EQ(f.store.free_device_slot_count(), 0u);
}

// The split leaves the Host replica on the source and hands its Device slot, with the same
// identity, to a destination that owns no slot yet. The slot changes owner without passing through
// the free list.
TEST(StateImageCheckpoints, ReplicaSplitMovesTheDeviceReplicaAndIdentity) {
  Fixture f;
  const StateImageHandle cp = f.checkpoint(true);
  const StateImageHandle dst = *f.store.reserve_logical_destination();
  const StateImageHandle device_dst = *f.store.reserve_device_destination();
  struct Case {
    const char* name;
    StateImageHandle source, destination;
    std::function<void()> change, undo;
  };
  StateImageSlot& s = f.store.slot(cp);
  const std::vector<Case> refused = {
      {"same image", cp, cp, [] {}, [] {}},
      {"destination holds a Device slot", cp, device_dst, [] {}, [] {}},
      {"checkpoint without Host replica", cp, dst, [&] { s.host_present = false; },
       [&] { s.host_present = true; }},
      {"checkpoint read by a fork", cp, dst, [&] { s.source_bindings = 1; }, [&] { s.source_bindings = 0; }},
      {"destination active", cp, dst, [&] { f.store.slot(dst).state = StateImageState::active; },
       [&] { f.store.slot(dst).state = StateImageState::recycled; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_error<std::logic_error>([&] { split_replica_identity(f.store, c.source, c.destination); },
                                   "StateImage replica identity split is invalid");
    c.undo();
    // Read after the undo, because the row that hides the Host replica lowers the state to 1 in
    // between. A 3 shows that the refused split took nothing away.
    EXPECT_EQ(f.store.replica_state(cp), 3);
  }
  const std::uint32_t device_slot = s.device_slot;
  split_replica_identity(f.store, cp, dst);
  EXPECT_EQ(f.store.replica_state(cp), 2);
  EXPECT_EQ(f.store.device_slot(dst), device_slot);
  EXPECT_EQ(f.store.slot(dst).identity, s.identity);
  EXPECT_EQ(f.store.slot(dst).state, StateImageState::active);
  // Each image frees its own replica.
  EXPECT_EQ(drop_checkpoint_reference(f.store, cp), (ContextResources{0, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(f.store.release(dst));
  // One of the three slots is still held by device_dst; the slot that moved to dst came back with
  // its release.
  EXPECT_EQ(f.store.free_device_slot_count(), 2u);
}

// Opens a binding by hand the way a context transaction does.
StateImageBinding open_binding(Fixture& f, StateImageBindingKind kind, const StateImageHandle& source,
                               const StateImageHandle& destination) {
  // The binding and the target slot carry the same drawn id, which ties them together, and the
  // source counts one more reader until publication. A host copy targets its own source image; the
  // device kinds target the destination.
  StateImageBinding b{&f.store, f.store.draw_binding_id(), kind, source, destination};
  ++f.store.slot(source).source_bindings;
  StateImageSlot& target = f.store.slot(kind == StateImageBindingKind::host ? source : destination);
  if (kind == StateImageBindingKind::host) {
    target.pending_host = f.host.take(1);
    target.pending_host_present = true;
  } else {
    // Leaves the free list now, so until publication the slot is neither free nor a replica.
    target.pending_device_slot = *f.store.pop_free_device_slot();
    target.pending_device_present = true;
  }
  target.binding = true;
  target.binding_id = b.id;
  return b;
}

// Publication turns the pending replica into a real one and, without keep_source, drops the
// replica it was copied from: a Device-only image copied to Host goes from 1 to 2, or to 3 if the
// source is kept. Onto a recycled image the source is a separate checkpoint and keeps its Device
// replica even with keep_source false, so both read 1.
TEST(StateImageCheckpoints, PublicationTable) {
  struct Case {
    StateImageBindingKind kind;
    bool keep_source;
    std::uint8_t source_replicas, destination_replicas;
  };
  const std::vector<Case> cases = {
      {StateImageBindingKind::host, true, 3, 3},
      {StateImageBindingKind::host, false, 2, 2},
      {StateImageBindingKind::device, true, 3, 3},
      {StateImageBindingKind::device, false, 1, 1},
      {StateImageBindingKind::device_onto_recycled, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 2 + c.keep_source);
    Fixture f;
    StateImageHandle source = f.checkpoint();
    StateImageHandle destination = source;
    if (c.kind == StateImageBindingKind::device) {
      // A Host-only checkpoint coming back to the Device.
      StateImageSlot& s = f.store.slot(source);
      s.host = f.host.take(0);
      s.host_present = true;
      // The slot must return to the free list when the flag is cleared. Otherwise it would count
      // as neither held nor free, and the sum at the end of the loop would be 2 instead of 3.
      f.store.push_free_device_slot(s.device_slot);
      s.device_present = false;
    } else if (c.kind == StateImageBindingKind::device_onto_recycled) {
      destination = *f.store.reserve_logical_destination();
    }
    StateImageBinding b = open_binding(f, c.kind, source, destination);
    const std::uint32_t pending_device = f.store.slot(destination).pending_device_slot;
    publish_binding(f.store, b, c.keep_source);
    EXPECT_EQ(b.store, nullptr);
    EXPECT_EQ(b.id, 0u);
    EXPECT_EQ(f.store.replica_state(source), c.source_replicas);
    EXPECT_EQ(f.store.replica_state(destination), c.destination_replicas);
    const StateImageSlot& src = f.store.slot(source);
    const StateImageSlot& dst = f.store.slot(destination);
    EXPECT_EQ(src.source_bindings, 0u);
    EXPECT_FALSE(dst.binding || dst.pending_device_present || dst.pending_host_present || dst.binding_id);
    if (c.kind != StateImageBindingKind::host) {
      EXPECT_EQ(dst.device_slot, pending_device);
    }
    if (c.kind == StateImageBindingKind::host) {
      EXPECT_EQ(src.host.slot, 1u);
    }
    // Every Device slot is accounted: held by a replica or free.
    const std::uint32_t held = (f.store.replica_state(source) & 1) +
                               (source == destination ? 0 : (f.store.replica_state(destination) & 1));
    // A kept host copy holds one slot with two free; a copy onto a recycled image holds two with
    // one free.
    EXPECT_EQ(f.store.free_device_slot_count() + held, 3u);
    expect_error<std::logic_error>([&] { publish_binding(f.store, b, false); },
                                   "StateImage transfer capability is stale");
  }
}

// Publishing without keep_source has to give the Host replica back, and the pool may refuse. The
// error must come before any slot field changes, so that the binding stays live and the very same
// one can be published once the pool accepts.
TEST(StateImageCheckpoints, RefusedHostReleaseChangesNothing) {
  Fixture f;
  const StateImageHandle cp = f.checkpoint();
  StateImageSlot& s = f.store.slot(cp);
  s.host = f.host.take(0);
  s.host_present = true;
  f.store.push_free_device_slot(s.device_slot);
  s.device_present = false;
  StateImageBinding b = open_binding(f, StateImageBindingKind::device, cp, cp);
  f.host.refuse = true;
  expect_error<std::logic_error>([&] { publish_binding(f.store, b, false); },
                                 "StateImage Host replica release failed at publication");
  EXPECT_TRUE(f.store.is_binding_live(b));
  EXPECT_TRUE(s.pending_device_present && s.host_present && !s.device_present);
  EXPECT_EQ(s.source_bindings, 1u);
  f.host.refuse = false;
  publish_binding(f.store, b, false);
  EXPECT_EQ(f.store.replica_state(cp), 1);
}

// A drop lowers the count and frees the image only when no reference, reader, open copy or pending
// replica is left. Its result reports what was freed, and is empty when nothing was.
TEST(StateImageCheckpoints, DropFreesOnlyWhenNothingHoldsTheImage) {
  Fixture f;
  const StateImageHandle cp = f.checkpoint(true);
  f.store.slot(cp).checkpoint_references = 2;
  const ContextResources none;
  EXPECT_EQ(drop_checkpoint_reference(f.store, cp), none);
  EXPECT_EQ(f.store.checkpoint_references(cp), 1u);

  struct Hold {
    const char* name;
    std::function<void(StateImageSlot&)> hold, undo;
  };
  StateImageSlot& s = f.store.slot(cp);
  const std::vector<Hold> holds = {
      {"read by a fork", [](StateImageSlot& x) { x.source_bindings = 1; },
       [](StateImageSlot& x) { x.source_bindings = 0; }},
      {"open copy", [](StateImageSlot& x) { x.binding_id = 3; }, [](StateImageSlot& x) { x.binding_id = 0; }},
      {"pending Host", [](StateImageSlot& x) { x.pending_host_present = true; },
       [](StateImageSlot& x) { x.pending_host_present = false; }},
  };
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.name);
    s.checkpoint_references = 1;
    h.hold(s);
    EXPECT_EQ(drop_checkpoint_reference(f.store, cp), none);
    EXPECT_TRUE(f.store.is_live(cp));
    EXPECT_EQ(s.checkpoint_references, 0u);
    // After the last row the count is already 0 with no hold left, so the next drop starts from
    // zero references and must still free the image.
    h.undo(s);
  }
  // The last holder is gone: both replicas are freed and reported.
  EXPECT_EQ(drop_checkpoint_reference(f.store, cp), (ContextResources{0, 1, 0, 0, 1, 0}));
  EXPECT_FALSE(f.store.is_live(cp));
  EXPECT_FALSE(f.host.live[0]);
  EXPECT_EQ(f.store.free_device_slot_count(), 3u);
  EXPECT_EQ(drop_checkpoint_reference(f.store, cp), none);  // stale

  const StateImageHandle device_only = f.checkpoint();
  EXPECT_EQ(drop_checkpoint_reference(f.store, device_only), (ContextResources{0, 1, 0, 0, 0, 0}));
}

}  // namespace state_image_checkpoints_test
}  // namespace
}  // namespace drelix::models::qwen3_5
