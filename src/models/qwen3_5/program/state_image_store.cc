/*
 * Keeps a fixed table of image slots and hands out image and Device slots from two free stacks. An
 * image starts as active or recycled, an active one can be frozen into a checkpoint, and release
 * returns its slots once no reference or binding holds it. Handles carry a generation that must
 * match the slot's, so one kept past release no longer reaches the slot. A binding marks a pending
 * replica on an image, and release_binding gives back whatever is still pending.
 */
#include "models/qwen3_5/program/state_image_store.h"

#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

std::uint32_t checked_capacity(const DeviceStateSlots& device, const HostStateSlots* host,
                               std::uint32_t capacity) {
  // Summed in 64 bits so that two large counts cannot wrap. With 4 Device and 8 Host slots a
  // capacity of 12 passes and 11 throws; without a Host pool 4 is enough.
  const std::uint64_t device_slots = device.slot_count();
  const std::uint64_t host_slots = host != nullptr ? host->slot_count() : 0;
  if (capacity == 0 || device_slots < 1 || capacity < device_slots ||
      (host != nullptr && capacity < device_slots + host_slots)) {
    throw std::invalid_argument("StateImageStore capacity is inconsistent");
  }
  return capacity;
}

}  // namespace

// slots_ is declared before the free stacks, so the capacity check in its initializer throws
// before any of the three is built.
StateImageStore::StateImageStore(DeviceStateSlots& device, HostStateSlots* host, std::uint32_t capacity)
    : device_(&device),
      host_(host),
      slots_(checked_capacity(device, host, capacity)),
      free_(capacity),
      free_device_(device.slot_count()) {}

// Owner and index are tested before the table is read. The generation test rejects a handle whose
// slot was released and handed out again, as release advances the stored generation.
bool StateImageStore::is_live(const StateImageHandle& handle) const noexcept {
  return handle.owner == this && handle.slot < slots_.size() &&
         slots_[handle.slot].state != StateImageState::free &&
         slots_[handle.slot].generation == handle.generation;
}

StateImageSlot& StateImageStore::slot(const StateImageHandle& handle) {
  if (!is_live(handle)) throw std::invalid_argument("StateImage handle is stale");
  return slots_[handle.slot];
}

const StateImageSlot& StateImageStore::slot(const StateImageHandle& handle) const {
  if (!is_live(handle)) throw std::invalid_argument("StateImage handle is stale");
  return slots_[handle.slot];
}

std::optional<StateImageHandle> StateImageStore::allocate_active(cudaStream_t stream) {
  if (free_.count() == 0 || free_device_.count() == 0) return std::nullopt;
  const std::uint32_t index = free_.pop();
  StateImageSlot& s = slots_[index];
  // The reset below would put the generation back to 1 and could let old handles match again, so
  // it is carried across.
  const std::uint32_t generation = s.generation;
  s = StateImageSlot{};
  s.generation = generation;
  s.state = StateImageState::active;
  s.device_slot = free_device_.pop();
  s.device_present = true;
  const StateImageHandle handle{this, index, generation};
  try {
    // By now the slot is active and records its Device slot, so release can hand back both if
    // zeroing throws.
    device_->zero_slot(s.device_slot, stream);
  } catch (...) {
    release(handle);
    throw;
  }
  identity_counter_ = next_counter(identity_counter_);
  s.identity = identity_counter_;
  return handle;
}

bool StateImageStore::freeze_active(const StateImageHandle& handle) {
  if (!is_live(handle)) throw std::invalid_argument("StateImage handle is stale");
  StateImageSlot& s = slots_[handle.slot];
  if (s.state == StateImageState::checkpoint) return true;
  if (s.state != StateImageState::active) return false;
  if (!s.device_present || s.binding || s.pending_device_present || s.pending_host_present ||
      s.source_bindings != 0) {
    throw std::logic_error("StateImage active image is not freezable");
  }
  // Freezing draws a new identity, so the checkpoint is told apart from the active image it was.
  identity_counter_ = next_counter(identity_counter_);
  s.identity = identity_counter_;
  s.state = StateImageState::checkpoint;
  return true;
}

std::optional<StateImageHandle> StateImageStore::reserve_device_destination() {
  // Tested before an image slot is taken, so an empty result leaves nothing to undo.
  if (free_device_.count() == 0) return std::nullopt;
  const std::optional<StateImageHandle> handle = reserve_logical_destination();
  if (!handle) return std::nullopt;
  StateImageSlot& s = slots_[handle->slot];
  // Unlike allocate_active, nothing here zeroes the slot, so its old contents remain until
  // something overwrites them.
  s.device_slot = free_device_.pop();
  s.device_present = true;
  return handle;
}

std::optional<StateImageHandle> StateImageStore::reserve_logical_destination() {
  if (free_.count() == 0) return std::nullopt;
  const std::uint32_t index = free_.pop();
  StateImageSlot& s = slots_[index];
  const std::uint32_t generation = s.generation;
  s = StateImageSlot{};
  s.generation = generation;
  s.state = StateImageState::recycled;
  return StateImageHandle{this, index, generation};
}

bool StateImageStore::release(const StateImageHandle& handle) {
  if (!is_live(handle)) return false;
  StateImageSlot& s = slots_[handle.slot];
  if (s.checkpoint_references != 0 || s.source_bindings != 0 || s.binding || s.pending_device_present ||
      s.pending_host_present || s.binding_id != 0) {
    return false;
  }
  // The Host release is the one step that can still refuse, so it comes before any other change to
  // the image.
  if (s.host_present) {
    if (host_ == nullptr || !host_->release(s.host)) return false;
    s.host_present = false;
  }
  if (s.device_present) {
    free_device_.push(s.device_slot);
    s.device_present = false;
  }
  s.generation = next_generation(s.generation);
  s.state = StateImageState::free;
  s.identity = 0;
  free_.push(handle.slot);
  return true;
}

std::uint32_t StateImageStore::device_slot(const StateImageHandle& handle) const {
  const StateImageSlot& s = slot(handle);
  if (!s.device_present) throw std::logic_error("StateImage has no published Device replica");
  return s.device_slot;
}

std::uint8_t StateImageStore::replica_state(const StateImageHandle& handle) const {
  const StateImageSlot& s = slot(handle);
  return static_cast<std::uint8_t>((s.device_present ? 1 : 0) | (s.host_present ? 2 : 0));
}

std::uint32_t StateImageStore::checkpoint_references(const StateImageHandle& handle) const {
  return slot(handle).checkpoint_references;
}

void StateImageStore::push_free_device_slot(std::uint32_t device_slot) { free_device_.push(device_slot); }

std::optional<std::uint32_t> StateImageStore::pop_free_device_slot() {
  if (free_device_.count() == 0) return std::nullopt;
  return free_device_.pop();
}

std::uint64_t StateImageStore::draw_binding_id() {
  binding_counter_ = next_counter(binding_counter_);
  return binding_counter_;
}

bool StateImageStore::is_binding_live(const StateImageBinding& binding) const noexcept {
  return binding.store == this && binding.id != 0 && is_live(binding.source) &&
         is_live(binding.destination) && slots_[binding.destination.slot].binding_id == binding.id;
}

void StateImageStore::release_binding(StateImageBinding& binding) noexcept {
  // A dead binding skips this block and is only cleared, so a second call changes nothing in the
  // store.
  if (is_binding_live(binding)) {
    StateImageSlot& source = slots_[binding.source.slot];
    StateImageSlot& destination = slots_[binding.destination.slot];
    if (source.source_bindings > 0) --source.source_bindings;
    if (binding.kind == StateImageBindingKind::host) {
      if (host_ != nullptr && source.pending_host_present) host_->release(source.pending_host);
      source.pending_host_present = false;
      source.binding_id = 0;
      source.binding = false;
    } else {
      // A pending Device slot goes back to the free stack; the destination's published replica, if
      // it has one, is left as it is.
      if (destination.pending_device_present) free_device_.push(destination.pending_device_slot);
      destination.pending_device_present = false;
      destination.binding_id = 0;
      destination.binding = false;
      // This kind's destination goes back to being a recycled image without identity; under the
      // other device kind it keeps its state and identity.
      if (binding.kind == StateImageBindingKind::device_onto_recycled) {
        destination.state = StateImageState::recycled;
        destination.identity = 0;
      }
    }
  }
  binding.store = nullptr;
  binding.id = 0;
}

}  // namespace drelix::models::qwen3_5
