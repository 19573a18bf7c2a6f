// The StateImage store: the generation-stamped slot table of StateImages, the
// fixed-size recurrent state of a sequence at one frontier (gated-delta-net
// states, the continuation hidden row, the DFlash local K/V). An image may
// have a published Device replica (a Device StateImage slot), a published
// Host replica (a pinned Host state slot) and pending replicas while a copy
// bound to it runs. Active images are the mutable states of running lanes;
// checkpoints are frozen images shared by continuations and prefixes.
//
// The store reaches the Device slots and the Host state pool through the two
// narrow interfaces below. Used only on the scheduler thread inside Program
// operations; no locks. Device slot zeroing is queued on the caller's stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/generation_handles.h"

namespace drelix::models::qwen3_5 {

class StateImageStore;
using StateImageHandle = GenerationHandle<StateImageStore>;

// A slot of the pinned Host state pool.
struct HostStateHandle {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  bool operator==(const HostStateHandle&) const = default;
};

// The Device StateImage slots as the store uses them.
class DeviceStateSlots {
 public:
  virtual ~DeviceStateSlots() = default;
  virtual std::uint32_t slot_count() const = 0;
  // Zeroes one slot's state on the stream; may throw.
  virtual void zero_slot(std::uint32_t slot, cudaStream_t stream) = 0;
};

// The pinned Host state pool as the store uses it.
class HostStateSlots {
 public:
  virtual ~HostStateSlots() = default;
  virtual std::uint32_t slot_count() const = 0;
  // Frees a live slot of that generation; false otherwise. Never throws.
  virtual bool release(HostStateHandle handle) noexcept = 0;
};

enum class StateImageState : std::uint8_t { free = 0, active = 1, checkpoint = 2, recycled = 3 };

struct StateImageSlot {
  std::uint32_t generation = 1;
  std::uint64_t identity = 0;  // 0 in a recycled image
  std::uint32_t device_slot = 0;
  bool device_present = false;
  HostStateHandle host;
  bool host_present = false;
  std::uint32_t pending_device_slot = 0;
  bool pending_device_present = false;
  HostStateHandle pending_host;
  bool pending_host_present = false;
  std::uint64_t binding_id = 0;  // the binding that owns the pending replica
  std::uint32_t checkpoint_references = 0;
  std::uint32_t source_bindings = 0;
  bool binding = false;
  StateImageState state = StateImageState::free;
};

enum class StateImageBindingKind : std::uint8_t { host = 0, device = 1, device_onto_recycled = 2 };

// A copy between replicas bound to an image; made by the context
// transactions.
struct StateImageBinding {
  StateImageStore* store = nullptr;  // null once released
  std::uint64_t id = 0;
  StateImageBindingKind kind = StateImageBindingKind::host;
  StateImageHandle source;
  StateImageHandle destination;
};

class StateImageStore {
 public:
  // Capacity: Device slots + Host slots; std::invalid_argument "StateImageStore
  // capacity is inconsistent" when it is zero, below the Device slots, below
  // Device + Host slots with a pool, or there is no Device slot. The slots
  // and the pool outlive the store; the pool may be absent.
  StateImageStore(DeviceStateSlots& device, HostStateSlots* host, std::uint32_t capacity);
  StateImageStore(const StateImageStore&) = delete;
  StateImageStore& operator=(const StateImageStore&) = delete;

  std::uint32_t capacity() const { return static_cast<std::uint32_t>(slots_.size()); }
  std::uint32_t free_count() const { return free_.count(); }
  std::uint32_t free_device_slot_count() const { return free_device_.count(); }

  // A fresh active image on a zeroed Device slot; empty when no image slot or
  // no Device slot is free. A failed zeroing releases the image and rethrows.
  std::optional<StateImageHandle> allocate_active(cudaStream_t stream);
  // Frees an unreferenced, unbound image; false (and no change) otherwise.
  bool release(const StateImageHandle& handle);
  // Freezes an Active image into a Checkpoint with a fresh identity; an
  // image that is a Checkpoint already stays as it is. std::invalid_argument
  // "StateImage handle is stale"; std::logic_error "StateImage active image
  // is not freezable" for an Active image without its Device replica, bound
  // or with a pending replica or a reading binding; false (no change) for
  // any other state.
  bool freeze_active(const StateImageHandle& handle);
  // A recycled image that holds a free Device slot and nothing else; empty
  // when no image slot or no Device slot is free.
  std::optional<StateImageHandle> reserve_device_destination();
  // A recycled image with no replica at all, the destination of a replica
  // split or a restore; empty when no image slot is free.
  std::optional<StateImageHandle> reserve_logical_destination();
  // The Host state pool, or null when the store has none.
  HostStateSlots* host_slots() const noexcept { return host_; }

  // "StateImage has no published Device replica" when absent.
  std::uint32_t device_slot(const StateImageHandle& handle) const;
  // 0 neither, 1 Device only, 2 Host only, 3 both; pending replicas do not count.
  std::uint8_t replica_state(const StateImageHandle& handle) const;
  std::uint32_t checkpoint_references(const StateImageHandle& handle) const;
  StateImageSlot& slot(const StateImageHandle& handle);
  const StateImageSlot& slot(const StateImageHandle& handle) const;
  bool is_live(const StateImageHandle& handle) const noexcept;

  void push_free_device_slot(std::uint32_t device_slot);
  // The top free Device slot, for a binding's pending replica; empty when none.
  std::optional<std::uint32_t> pop_free_device_slot();
  // A fresh binding id (never 0).
  std::uint64_t draw_binding_id();

  bool is_binding_live(const StateImageBinding& binding) const noexcept;
  void release_binding(StateImageBinding& binding) noexcept;

 private:
  friend class StateImageStoreTestAccess;

  DeviceStateSlots* device_;
  HostStateSlots* host_;
  std::vector<StateImageSlot> slots_;
  FreeSlotStack free_;
  FreeSlotStack free_device_;
  std::uint64_t identity_counter_ = 0;
  std::uint64_t binding_counter_ = 0;
};

}  // namespace drelix::models::qwen3_5
