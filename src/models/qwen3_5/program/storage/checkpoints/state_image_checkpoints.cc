/*
 * Moves checkpoint images between their Device and Host replicas and passes Device replicas to
 * recycled images. A copy has two phases: a begin or restore function reserves a pending slot,
 * binds the image, pins the source and enqueues the copy; publish_binding later turns the pending
 * replica into a published one. Nothing here waits on the stream, so the caller must know the copy
 * has completed before publishing. In between, the reader count and binding fields in the image's
 * slot make the eligibility tests refuse it. Splitting and thawing edit slot records at once, with
 * no copy.
 */
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"

#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

// The common idle test: no reader, no open binding and no replica still waiting for its copy.
// Published replicas and checkpoint references are left to the callers, whose needs differ.
bool settled(const StateImageSlot& s) {
  return s.source_bindings == 0 && !s.binding && !s.pending_device_present && !s.pending_host_present &&
         s.binding_id == 0;
}

// A copy between the replicas of one image: the image owns the binding and
// pins itself as its source.
StateImageBinding bind_onto_itself(StateImageStore& store, const StateImageHandle& h,
                                   StateImageBindingKind kind) {
  // The caller has already recorded the pending replica. Source and destination are the same
  // handle, so one slot carries both the binding id and the extra reader, and settled() is false
  // until the binding is published or released.
  StateImageBinding binding;
  binding.store = &store;
  binding.id = store.draw_binding_id();
  binding.kind = kind;
  binding.source = h;
  binding.destination = h;
  StateImageSlot& s = store.slot(h);
  s.binding_id = binding.id;
  s.binding = true;
  ++s.source_bindings;
  return binding;
}

}  // namespace

bool is_recyclable_checkpoint(const StateImageStore& store, const StateImageHandle& h) noexcept {
  if (!store.is_live(h)) return false;
  const StateImageSlot& s = store.slot(h);
  return s.state == StateImageState::checkpoint && s.device_present && !s.host_present &&
         s.checkpoint_references == 1 && settled(s);
}

bool is_splittable_checkpoint(const StateImageStore& store, const StateImageHandle& h) noexcept {
  if (!store.is_live(h)) return false;
  const StateImageSlot& s = store.slot(h);
  return s.state == StateImageState::checkpoint && s.device_present && s.host_present && settled(s);
}

void split_replica_identity(StateImageStore& store, const StateImageHandle& checkpoint,
                            const StateImageHandle& destination) {
  // Both lookups come before the eligibility test, so a stale handle raises the store's own error
  // and not the logic_error below.
  StateImageSlot& src = store.slot(checkpoint);
  StateImageSlot& dst = store.slot(destination);
  if (checkpoint == destination || !is_splittable_checkpoint(store, checkpoint) || dst.state != StateImageState::recycled || dst.device_present ||
      dst.host_present || !settled(dst)) {
    throw std::logic_error("StateImage replica identity split is invalid");
  }
  // Ownership of the Device slot moves by index; no bytes are copied and the free list is not
  // touched. If the checkpoint held Device slot 5, the destination now holds slot 5, and clearing
  // the checkpoint's device_present leaves one owner.
  dst.device_slot = src.device_slot;
  dst.device_present = true;
  dst.identity = src.identity;
  dst.state = StateImageState::active;
  src.device_present = false;
}

void publish_binding(StateImageStore& store, StateImageBinding& binding, bool keep_source) {
  if (!store.is_binding_live(binding)) throw std::logic_error("StateImage transfer capability is stale");
  StateImageSlot& source = store.slot(binding.source);
  StateImageSlot& destination = store.slot(binding.destination);
  switch (binding.kind) {
    case StateImageBindingKind::host:
      source.host = source.pending_host;
      source.host_present = true;
      source.pending_host_present = false;
      // Without keep_source the copy acts as a move and the Device slot becomes free for reuse,
      // which is why the copy must have finished reading it. With keep_source the image ends with
      // both replicas.
      if (!keep_source && source.device_present) {
        store.push_free_device_slot(source.device_slot);
        source.device_present = false;
      }
      source.binding_id = 0;
      source.binding = false;
      break;
    case StateImageBindingKind::device:
      // This release can fail, so it precedes every field change: on the throw the binding and the
      // pending replica are still as they were.
      if (!keep_source && destination.host_present) {
        HostStateSlots* pool = store.host_slots();
        if (pool == nullptr || !pool->release(destination.host)) {
          throw std::logic_error("StateImage Host replica release failed at publication");
        }
        destination.host_present = false;
      }
      // Both Device kinds publish the pending slot alike. A recycled destination has no Host
      // replica of its own to release, so keep_source plays no part for it.
      [[fallthrough]];
    case StateImageBindingKind::device_onto_recycled:
      destination.device_slot = destination.pending_device_slot;
      destination.device_present = true;
      destination.pending_device_present = false;
      destination.binding_id = 0;
      destination.binding = false;
      break;
  }
  // The reader is taken off the source in all three kinds; for an image bound onto itself that is
  // the slot just unbound above.
  --source.source_bindings;
  binding.store = nullptr;
  binding.id = 0;
}

std::optional<StateImageBinding> begin_device_to_host(StateImageStore& store, HostStatePool* pool,
                                                      const StateImageSlots& slots,
                                                      const StateImageHandle& checkpoint,
                                                      cudaStream_t stream) {
  if (pool == nullptr || !store.is_live(checkpoint)) return std::nullopt;
  StateImageSlot& s = store.slot(checkpoint);
  if (s.state != StateImageState::checkpoint || !s.device_present || s.host_present || !settled(s) ||
      s.source_bindings == std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const std::optional<HostStateHandle> host = pool->acquire();
  if (!host) return std::nullopt;
  const HostStateImage image = pool->resolve(*host);
  // The pending replica is recorded before the copy is enqueued, so that releasing the binding
  // after a failed enqueue can find the reserved slot.
  s.pending_host = *host;
  s.pending_host_present = true;
  StateImageBinding binding = bind_onto_itself(store, checkpoint, StateImageBindingKind::host);
  try {
    slots.copy_to_host(static_cast<std::int32_t>(s.device_slot), image, stream);
  } catch (...) {
    store.release_binding(binding);
    throw;
  }
  return binding;
}

std::optional<StateImageBinding> begin_host_to_device(StateImageStore& store, const HostStatePool* pool,
                                                      const StateImageSlots& slots,
                                                      const StateImageHandle& checkpoint,
                                                      cudaStream_t stream) {
  if (pool == nullptr || !store.is_live(checkpoint)) return std::nullopt;
  StateImageSlot& s = store.slot(checkpoint);
  if (s.state != StateImageState::checkpoint || s.device_present || !s.host_present || !settled(s))
    return std::nullopt;
  // Taken last among the refusals, so an ineligible image never costs a Device slot.
  const std::optional<std::uint32_t> device = store.pop_free_device_slot();
  if (!device) return std::nullopt;
  s.pending_device_slot = *device;
  s.pending_device_present = true;
  StateImageBinding binding = bind_onto_itself(store, checkpoint, StateImageBindingKind::device);
  try {
    slots.copy_from_host(pool->resolve(s.host), static_cast<std::int32_t>(*device), stream);
  } catch (...) {
    store.release_binding(binding);
    throw;
  }
  return binding;
}

std::optional<StateImageBinding> restore_host_checkpoint_into(StateImageStore& store, const HostStatePool* pool,
                                                              const StateImageSlots& slots,
                                                              const StateImageHandle& source,
                                                              const StateImageHandle& destination,
                                                              cudaStream_t stream) {
  StateImageSlot& src = store.slot(source);
  StateImageSlot& dst = store.slot(destination);
  // The source need not be settled: several restores may read one Host replica at once, each
  // adding a reader, hence the guard against the counter wrapping. The destination must be idle,
  // since it records the binding.
  if (pool == nullptr || source == destination || src.state != StateImageState::checkpoint ||
      !src.host_present || src.source_bindings == std::numeric_limits<std::uint32_t>::max() ||
      dst.state != StateImageState::recycled || dst.device_present || dst.host_present || !settled(dst)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> device = store.pop_free_device_slot();
  if (!device) return std::nullopt;
  StateImageBinding binding;
  binding.store = &store;
  binding.id = store.draw_binding_id();
  binding.kind = StateImageBindingKind::device_onto_recycled;
  binding.source = source;
  binding.destination = destination;
  dst.pending_device_slot = *device;
  dst.pending_device_present = true;
  dst.binding_id = binding.id;
  dst.binding = true;
  // The destination is Active before its bytes arrive; device_present stays false until
  // publication.
  dst.state = StateImageState::active;
  dst.identity = src.identity;
  // This pin stops drop_checkpoint_reference from freeing the source while the copy reads its Host
  // replica.
  ++src.source_bindings;
  try {
    slots.copy_from_host(pool->resolve(src.host), static_cast<std::int32_t>(*device), stream);
  } catch (...) {
    store.release_binding(binding);
    throw;
  }
  return binding;
}

bool is_thawable_checkpoint(const StateImageStore& store, const StateImageHandle& h) noexcept {
  if (!store.is_live(h)) return false;
  const StateImageSlot& s = store.slot(h);
  // A Host replica is neither required nor refused here, unlike in the recyclable and splittable
  // tests.
  return s.state == StateImageState::checkpoint && s.device_present && s.checkpoint_references == 0 &&
         settled(s);
}

void thaw_checkpoint(StateImageStore& store, const StateImageHandle& h) {
  // Called for its check alone: a stale handle throws here and is not reported as unthawable.
  store.slot(h);
  if (!is_thawable_checkpoint(store, h)) throw std::logic_error("StateImage checkpoint is not thawable");
  store.slot(h).state = StateImageState::active;
}

ContextResources drop_checkpoint_reference(StateImageStore& store, const StateImageHandle& h) {
  ContextResources freed;
  if (!store.is_live(h)) return freed;
  StateImageSlot& s = store.slot(h);
  // Read before the release, because the result must report what the image held beforehand. Bit 0
  // is Device and bit 1 is Host: 3 reports one of each, 2 a Host image alone.
  const std::uint8_t replicas = store.replica_state(h);
  if (s.state == StateImageState::checkpoint && s.checkpoint_references > 0) --s.checkpoint_references;
  // The reference is already dropped even if a reader keeps the image alive. A later call then
  // finds zero references, skips the decrement and can free the image once the reader has gone.
  if (s.checkpoint_references > 0 || s.source_bindings > 0) return freed;
  if (!store.release(h)) return freed;
  freed.state_images = (replicas & 1) != 0 ? 1 : 0;
  freed.host_state_images = (replicas & 2) != 0 ? 1 : 0;
  return freed;
}

}  // namespace drelix::models::qwen3_5
