/*
 * Exercises the store that hands out state images, each reached through a handle with a generation
 * and able to own a Device and a Host replica. Two fakes supply the slots: one logs zeroing, the
 * other checks handle generations, so a test can see which slots were taken and given back.
 * Several tests write slot fields directly to imitate a copy in flight, and then the counts,
 * flags, pending slot and binding id have to agree. Free counts after an operation reveal a slot
 * that was lost or returned twice.
 */
#include "models/qwen3_5/program/state_image_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <stdexcept>

#include "kv_test_support.h"
#include "models/qwen3_5/program/state_image_store_test_access.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace state_image_store_test {

using drelix::test_errors::expect_error;

// Logs each completed zeroing with its stream. With fail set, zero_slot throws before it records
// anything, so zeroed lists completed calls only.
struct FakeDeviceSlots : DeviceStateSlots {
  explicit FakeDeviceSlots(std::uint32_t count) : count(count) {}
  std::uint32_t slot_count() const override { return count; }
  void zero_slot(std::uint32_t slot, cudaStream_t stream) override {
    if (fail) throw std::runtime_error("zeroing failed");
    zeroed.push_back(slot);
    streams.push_back(stream);
  }
  std::uint32_t count;
  bool fail = false;
  std::vector<std::uint32_t> zeroed;
  std::vector<cudaStream_t> streams;
};

// A pool whose handles go stale on release. Generations start at 1 and advance when a slot is
// released, so handle {1, 1} can be released once and is refused afterwards, even when slot 1 has
// been taken again as {1, 2}.
struct FakeHostPool : HostStateSlots {
  explicit FakeHostPool(std::uint32_t count) : live(count, 0), generations(count, 1) {}
  std::uint32_t slot_count() const override { return static_cast<std::uint32_t>(live.size()); }
  bool release(HostStateHandle h) noexcept override {
    // The range test comes first because the other two index by h.slot. A refusal changes nothing,
    // so the caller may try again with a valid handle.
    if (h.slot >= live.size() || !live[h.slot] || generations[h.slot] != h.generation) return false;
    live[h.slot] = 0;
    ++generations[h.slot];
    return true;
  }
  // Takes the named slot without checking that it is free. Tests choose the number so that they
  // can look it up in live afterwards.
  HostStateHandle take(std::uint32_t slot) {
    live[slot] = 1;
    return HostStateHandle{slot, generations[slot]};
  }
  std::vector<std::uint8_t> live;
  std::vector<std::uint32_t> generations;
};

// Member order matters: store is given device and the address of host, so both must be built
// before it and destroyed after it. By default the capacity is 3 + 2 = 5 images, one for each slot
// of either kind.
struct Fixture {
  Fixture(std::uint32_t device_slots = 3, std::uint32_t host_slots = 2)
      : device(device_slots), host(host_slots), store(device, &host, device_slots + host_slots) {}
  FakeDeviceSlots device;
  FakeHostPool host;
  StateImageStore store;
};

TEST(StateImageStore, CapacityIsChecked) {
  FakeDeviceSlots none(0), two(2);
  FakeHostPool host(3);
  struct Case {
    DeviceStateSlots* device;
    HostStateSlots* host;
    std::uint32_t capacity;
  };
  // The rows are refused for zero images, zero Device slots, 1 image against 2 Device slots, and 4
  // images against 2 + 3 slots. A null pool adds no Host slots, which is why 2 images are enough
  // further down.
  for (const Case& c :
       {Case{&two, nullptr, 0}, Case{&none, nullptr, 1}, Case{&two, nullptr, 1}, Case{&two, &host, 4}}) {
    expect_error<std::invalid_argument>([&] { StateImageStore(*c.device, c.host, c.capacity); },
                                        "StateImageStore capacity is inconsistent");
  }
  EXPECT_NO_THROW(StateImageStore(two, &host, 5));
  EXPECT_NO_THROW(StateImageStore(two, nullptr, 2));
}

TEST(StateImageStore, AllocationTakesTopSlotsAndFreshIdentities) {
  Fixture f;
  auto stream = reinterpret_cast<cudaStream_t>(0x10);
  const auto a = f.store.allocate_active(stream);
  const auto b = f.store.allocate_active(stream);
  ASSERT_TRUE(a && b);
  // Image slots and Device slots both come out lowest number first, and identities count up from
  // 1.
  EXPECT_EQ(a->slot, 0u);
  EXPECT_EQ(f.store.slot(*a).identity, 1u);
  EXPECT_EQ(f.store.device_slot(*a), 0u);
  EXPECT_EQ(f.store.slot(*b).identity, 2u);
  EXPECT_EQ(f.store.device_slot(*b), 1u);
  EXPECT_EQ(f.device.zeroed, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(f.device.streams[1], stream);
  // A Device replica alone reads as 1. With a Host replica as well the value is 3, and with
  // neither it is 0.
  EXPECT_EQ(f.store.replica_state(*a), 1);

  ASSERT_TRUE(f.store.allocate_active(nullptr));
  // Every Device slot is in use: no image even though image slots are free.
  EXPECT_FALSE(f.store.allocate_active(nullptr));
  // The refused allocation kept no image slot: 5 less the 3 images held leaves 2.
  EXPECT_EQ(f.store.free_count(), 2u);
}

TEST(StateImageStore, ReleaseWaitsForReferencesAndBindings) {
  Fixture f;
  const auto image = *f.store.allocate_active(nullptr);
  StateImageSlot& s = f.store.slot(image);
  s.state = StateImageState::checkpoint;
  struct Case {
    const char* name;
    std::function<void(StateImageSlot&)> hold;
  };
  const std::vector<Case> holds = {
      {"checkpoint reference", [](StateImageSlot& x) { x.checkpoint_references = 1; }},
      {"source binding", [](StateImageSlot& x) { x.source_bindings = 1; }},
      {"binding flag", [](StateImageSlot& x) { x.binding = true; }},
      {"pending Device", [](StateImageSlot& x) { x.pending_device_present = true; }},
      {"pending Host", [](StateImageSlot& x) { x.pending_host_present = true; }},
      {"binding id", [](StateImageSlot& x) { x.binding_id = 9; }},
  };
  for (const Case& c : holds) {
    SCOPED_TRACE(c.name);
    // s refers to the slot inside the store, so a hold takes effect there. Putting the saved copy
    // back after the checks means that each hold is tested alone.
    const StateImageSlot before = s;
    c.hold(s);
    // Compared as well as the return value, because a release that gave up halfway could already
    // have returned the Device slot.
    const std::uint32_t free_device = f.store.free_device_slot_count();
    EXPECT_FALSE(f.store.release(image));
    EXPECT_TRUE(f.store.is_live(image));
    EXPECT_EQ(f.store.free_device_slot_count(), free_device);
    s = before;
  }
  // A Host replica the pool refuses keeps the image.
  s.host = HostStateHandle{1, 5};
  s.host_present = true;
  EXPECT_FALSE(f.store.release(image));
  EXPECT_TRUE(s.device_present);
  // With a handle the pool accepts, one release frees both replicas and the image slot.
  s.host = f.host.take(1);
  EXPECT_EQ(f.store.replica_state(image), 3);
  EXPECT_TRUE(f.store.release(image));
  EXPECT_FALSE(f.host.live[1]);
  EXPECT_EQ(f.store.free_device_slot_count(), 3u);
  EXPECT_EQ(f.store.free_count(), 5u);

  // The old handle still names slot 0 but carries a past generation. These accessors throw for it,
  // while release just returns false.
  const std::vector<std::function<void()>> uses = {
      [&] { f.store.device_slot(image); }, [&] { f.store.replica_state(image); },
      [&] { f.store.checkpoint_references(image); }, [&] { f.store.slot(image); }};
  for (const auto& use : uses) expect_error<std::invalid_argument>(use, "StateImage handle is stale");
  EXPECT_FALSE(f.store.release(image));
  const auto next = *f.store.allocate_active(nullptr);
  EXPECT_EQ(next.slot, 0u);
  // The slot is reused at once. The step from generation 1 to 2 is what keeps the old handle from
  // reaching the new image.
  EXPECT_EQ(next.generation, 2u);
  EXPECT_EQ(f.store.device_slot(next), 0u);  // the freed Device slot comes back first
}

TEST(StateImageStore, GenerationWrapsToOne) {
  Fixture f;
  const auto image = *f.store.allocate_active(nullptr);
  // Changing the generation in place makes the original handle stale, so the release below builds
  // one with the new value. Adding 1 to 0xFFFFFFFF would give 0, and the store moves on to 1
  // instead.
  f.store.slot(image).generation = 0xFFFFFFFFu;
  EXPECT_TRUE(f.store.release(StateImageHandle{&f.store, 0, 0xFFFFFFFFu}));
  EXPECT_EQ(f.store.allocate_active(nullptr)->generation, 1u);
}

TEST(StateImageStore, FailedZeroingGivesTheImageBack) {
  Fixture f;
  f.device.fail = true;
  // The zeroing error reaches the caller, but the image slot and the Device slot must both be back
  // by then, or repeated failures would drain the store.
  EXPECT_THROW(f.store.allocate_active(nullptr), std::runtime_error);
  EXPECT_EQ(f.store.free_count(), 5u);
  EXPECT_EQ(f.store.free_device_slot_count(), 3u);
  f.device.fail = false;
  const auto image = *f.store.allocate_active(nullptr);
  EXPECT_EQ(f.store.slot(image).identity, 1u);  // no identity was spent
}

TEST(StateImageStore, ReplicaStateIgnoresPendingCopiesAndDeviceSlotNeedsAReplica) {
  Fixture f;
  const auto image = *f.store.allocate_active(nullptr);
  StateImageSlot& s = f.store.slot(image);
  s.pending_host = f.host.take(0);
  s.pending_host_present = true;
  // Only published replicas count, so the value stays at 1 while the Host copy is pending.
  EXPECT_EQ(f.store.replica_state(image), 1);
  // The Device slot goes back to the free list before the flag is cleared, so that it does not end
  // up belonging to nobody.
  f.store.push_free_device_slot(s.device_slot);
  s.device_present = false;
  EXPECT_EQ(f.store.replica_state(image), 0);
  // The handle is still live, so the complaint is a logic_error about the replica and not the
  // invalid_argument used for stale handles.
  expect_error<std::logic_error>([&] { f.store.device_slot(image); },
                                 "StateImage has no published Device replica");
}

TEST(StateImageStore, BindingRelease) {
  Fixture f;
  const auto source = *f.store.allocate_active(nullptr);
  const auto destination = *f.store.allocate_active(nullptr);
  // Sets up by hand the state of a copy in flight: the source counts one more binding, the target
  // reserves a pending slot, and the destination carries the binding id. For a host binding the
  // target is the source, since the copy becomes another replica of the same image.
  auto bind = [&](StateImageBindingKind kind) {
    StateImageBinding binding{&f.store, f.store.draw_binding_id(), kind, source, destination};
    ++f.store.slot(source).source_bindings;
    StateImageSlot& target =
        kind == StateImageBindingKind::host ? f.store.slot(source) : f.store.slot(destination);
    if (kind == StateImageBindingKind::host) {
      target.pending_host = f.host.take(0);
      target.pending_host_present = true;
    } else {
      target.pending_device_slot = *f.store.pop_free_device_slot();
      target.pending_device_present = true;
    }
    target.binding = true;
    target.binding_id = binding.id;
    f.store.slot(destination).binding_id = binding.id;
    return binding;
  };

  StateImageBinding device = bind(StateImageBindingKind::device);
  EXPECT_EQ(device.id, 1u);
  EXPECT_TRUE(f.store.is_binding_live(device));
  // Source and destination hold two of the three Device slots and the pending copy has the third.
  // Releasing the binding returns just that one.
  EXPECT_EQ(f.store.free_device_slot_count(), 0u);
  f.store.release_binding(device);
  EXPECT_EQ(device.store, nullptr);
  EXPECT_EQ(f.store.free_device_slot_count(), 1u);
  EXPECT_EQ(f.store.slot(source).source_bindings, 0u);
  EXPECT_EQ(f.store.slot(destination).state, StateImageState::active);
  // Succeeds only if the flag, the pending slot and the binding id were all cleared, as any one of
  // them would hold the image.
  EXPECT_TRUE(f.store.release(destination));

  const auto recycled_target = *f.store.allocate_active(nullptr);
  StateImageBinding onto{&f.store, f.store.draw_binding_id(), StateImageBindingKind::device_onto_recycled,
                         source, recycled_target};
  f.store.slot(recycled_target).binding_id = onto.id;
  f.store.slot(recycled_target).binding = true;
  f.store.release_binding(onto);
  // This kind ends differently: the destination becomes recycled and its identity drops to 0,
  // whereas the device kind above left it active.
  EXPECT_EQ(f.store.slot(recycled_target).state, StateImageState::recycled);
  EXPECT_EQ(f.store.slot(recycled_target).identity, 0u);

  // A binding whose destination no longer names it is only cleared.
  StateImageBinding stale{&f.store, 77, StateImageBindingKind::device, source, recycled_target};
  EXPECT_FALSE(f.store.is_binding_live(stale));
  f.store.release_binding(stale);
  EXPECT_EQ(stale.id, 0u);
}

TEST(StateImageStore, HostBindingReleaseGivesThePendingSlotBack) {
  Fixture f;
  const auto image = *f.store.allocate_active(nullptr);
  StateImageSlot& s = f.store.slot(image);
  s.state = StateImageState::checkpoint;
  // Source and destination are the same image, because a Host copy adds a replica to it instead of
  // filling another one.
  StateImageBinding binding{&f.store, f.store.draw_binding_id(), StateImageBindingKind::host, image, image};
  s.pending_host = f.host.take(1);
  s.pending_host_present = true;
  s.binding = true;
  s.binding_id = binding.id;
  s.source_bindings = 1;
  EXPECT_FALSE(f.store.release(image));
  f.store.release_binding(binding);
  // The reserved slot goes back through the pool. The source count, flag and id must be gone too,
  // or the final release would be refused.
  EXPECT_FALSE(f.host.live[1]);
  EXPECT_FALSE(s.pending_host_present);
  EXPECT_TRUE(f.store.release(image));
}

TEST(StateImageStore, IdentityAndBindingCountersWrapToOne) {
  Fixture f;
  // Both counters start at the largest 64-bit value, so the next draw overflows. 0 has to be
  // skipped because it is the identity of a recycled image and the id of a cleared binding.
  StateImageStoreTestAccess::set_counters(f.store, ~std::uint64_t{0});
  EXPECT_EQ(f.store.slot(*f.store.allocate_active(nullptr)).identity, 1u);
  EXPECT_EQ(f.store.draw_binding_id(), 1u);
}

// Random allocations, freezes, references and releases keep every Device slot
// and image slot accounted for exactly once.
TEST(StateImageStore, RandomOperationsKeepTheInvariants) {
  // With no Host slots the capacity is 4, so Device slots and image slots run out together.
  Fixture f(4, 0);
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(99);
  std::vector<StateImageHandle> images;
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t op = rng() % 4;
    if (op == 0) {
      if (auto h = f.store.allocate_active(nullptr)) images.push_back(*h);
    } else if (!images.empty()) {
      // A copy and not a reference, because std::erase compares against h while it shifts the
      // elements of images.
      const StateImageHandle h = images[rng() % images.size()];
      StateImageSlot& s = f.store.slot(h);
      if (op == 1) {
        s.state = StateImageState::checkpoint;
        ++s.checkpoint_references;
      } else if (op == 2) {
        if (s.checkpoint_references > 0) --s.checkpoint_references;
      } else {
        // Read before the release, since s no longer describes this image afterwards.
        const bool expected = s.checkpoint_references == 0;
        EXPECT_EQ(f.store.release(h), expected);
        if (expected) std::erase(images, h);
      }
    }
    // Rebuilt after each step. A failed insert means that two images share a slot or an identity,
    // and a sum below 4 means that a slot was lost.
    std::set<std::uint32_t> device_slots;
    std::set<std::uint64_t> identities;
    for (const StateImageHandle& h : images) {
      ASSERT_TRUE(f.store.is_live(h));
      ASSERT_TRUE(device_slots.insert(f.store.device_slot(h)).second);
      ASSERT_TRUE(identities.insert(f.store.slot(h).identity).second);
    }
    ASSERT_EQ(device_slots.size() + f.store.free_device_slot_count(), 4u);
    ASSERT_EQ(images.size() + f.store.free_count(), f.store.capacity());
  }
}

}  // namespace state_image_store_test
}  // namespace
}  // namespace drelix::models::qwen3_5
