#include "models/qwen3_5/program/storage/checkpoints/pressure_room.h"

#include <stdexcept>

#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/context/pressure_state_actions.h"

namespace drelix::models::qwen3_5 {
namespace {

// The Host state slots the image moves among the actions take.
void add_images(ContextResources& need, std::span<const std::uint8_t> kinds) {
  for (const std::uint8_t kind : kinds) need.host_state_images += kind != 0 && pressure_state_operation(kind) == 2;
}

// The Host KV bytes a KV move of the bundle (Main and Backend) takes.
std::uint64_t move_bytes(const SequenceStorage& storage, const KvAddressBundle& bundle, const KvPlaneBounds& kept,
                         std::uint32_t max_pages) {
  return plan_owner_kv_moves(storage, bundle, kept, max_pages).host_bytes;
}

}  // namespace

ContextResources pressure_move_host_need(const SequenceStorage& storage,
                                         std::span<const PressureOwnerWork> owners,
                                         std::span<const SharedPressureWork> shared) {
  ContextResources need;
  for (const PressureOwnerWork& owner : owners) {
    if (owner.committed || owner.disposition == 1 || !storage.is_live_private_continuation(owner.handle))
      continue;
    add_images(need, owner.state_actions);
    if (owner.disposition != 0) continue;
    need.host_kv_bytes +=
        move_bytes(storage, storage.continuation(owner.handle.slot).bundle, owner.kept_pages, owner.kv_pages);
  }
  for (const SharedPressureWork& owner : shared) {
    if (owner.committed || owner.disposition == 1 || !storage.is_live_shared_prefix(owner.handle)) continue;
    add_images(need, owner.state_actions);
    if (owner.disposition != 0) continue;
    need.host_kv_bytes +=
        move_bytes(storage, storage.shared_prefix(owner.handle.slot).bundle, {}, owner.kv_pages);
  }
  return need;
}

bool release_whole_victims_for_moves(SequenceStorage& storage, std::span<PressureOwnerWork> owners,
                                     std::span<SharedPressureWork> shared) {
  const ContextResources need = pressure_move_host_need(storage, owners, shared);
  const ContextResources used = storage.resource_usage();
  const ContextResources capacity = storage.capacity_totals();
  const auto fits = [](std::uint64_t n, std::uint64_t u, std::uint64_t c) { return u <= c && n <= c - u; };
  if (fits(need.host_kv_bytes, used.host_kv_bytes, capacity.host_kv_bytes) &&
      fits(need.host_state_images, used.host_state_images, capacity.host_state_images))
    return false;
  // Every owner that goes is checked before the first one goes.
  for (const PressureOwnerWork& owner : owners) {
    if (owner.committed || owner.disposition != 1) continue;
    if (!storage.is_live_private_continuation(owner.handle) ||
        !storage.is_continuation_releasable(owner.handle.slot))
      throw std::logic_error("pressure owner changed before its transfer");
  }
  for (const SharedPressureWork& owner : shared) {
    if (owner.committed || owner.disposition != 1) continue;
    if (!shared_victim_can_act(storage, owner))
      throw std::logic_error("pressure owner changed before its transfer");
  }
  bool released = false;
  for (PressureOwnerWork& owner : owners) {
    if (owner.committed || owner.disposition != 1) continue;
    storage.retire_continuation(owner.handle.slot);
    owner.committed = owner.released = released = true;
  }
  for (SharedPressureWork& owner : shared) {
    if (owner.committed || owner.disposition != 1) continue;
    storage.release_shared_publication(owner.handle.slot, SlotState::retained);
    owner.committed = owner.released = released = true;
  }
  return released;
}

}  // namespace drelix::models::qwen3_5
