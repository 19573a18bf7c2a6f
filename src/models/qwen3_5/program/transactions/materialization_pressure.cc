// The memory-pressure steps of a materialization: the victims it names are
// checked, the Host copies it releases given back first (their Device
// copies stay, so nothing is lost), their moves (KV pages and StateImages)
// issued, and only once every copy completed are the victims released,
// their Device copies given up or their checkpoints dropped.
#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {
namespace {

std::uint32_t action_pages(const std::vector<PressureKvAction>& actions) {
  std::uint32_t pages = 0;
  for (const PressureKvAction& a : actions) pages += a.page_count;
  return pages;
}

// Whether `need` fits beside `used` less `released`, field by field.
bool fits_after(const ContextResources& need, const ContextResources& used, const ContextResources& released,
                const ContextResources& capacity) {
  auto fits = [](std::uint64_t n, std::uint64_t u, std::uint64_t r, std::uint64_t c) {
    const std::uint64_t left = u - std::min(u, r);
    return n <= c && left <= c - n;
  };
  return fits(need.lanes, used.lanes, released.lanes, capacity.lanes) &&
         fits(need.state_images, used.state_images, released.state_images, capacity.state_images) &&
         fits(need.main_kv_pages, used.main_kv_pages, released.main_kv_pages, capacity.main_kv_pages) &&
         fits(need.backend_kv_pages, used.backend_kv_pages, released.backend_kv_pages,
              capacity.backend_kv_pages) &&
         fits(need.host_state_images, used.host_state_images, released.host_state_images,
              capacity.host_state_images) &&
         fits(need.host_kv_bytes, used.host_kv_bytes, released.host_kv_bytes, capacity.host_kv_bytes);
}

HostKvPageBytes host_page_bytes(const SequenceStorage& storage) {
  const HostKvExtentStore* extents = storage.stores().host_kv_extents;
  HostKvPageBytes out;
  if (extents == nullptr) return out;
  out.main = pressure_host_page_bytes(*extents, storage.stores().main_kv->page_store());
  if (storage.stores().backend_kv != nullptr)
    out.backend = pressure_host_page_bytes(*extents, storage.stores().backend_kv->page_store());
  return out;
}

// The transfer stream waits for the work last queued on the compute stream
// (the rounds that wrote the victims' pages and images).
void order_after_compute(const RoundEnvironment& env, CudaCompletionEvent* compute_done, cudaStream_t transfer) {
  if (compute_done != nullptr && env.device != nullptr) {
    compute_done->record(env.device->stream());
    compute_done->wait_on(transfer);
  } else if (env.device != nullptr) {
    cudaStreamSynchronize(env.device->stream());
  }
}

}  // namespace

std::uint8_t Materializations::validate_pressure(const AdmissionAssessmentRecord& a,
                                                 std::span<const PressureVictim> victims) const {
  const SequenceStorage& storage = *env_->storage;
  if (victims.empty()) return storage.fits_resources(a.requirements.net_demand) ? 0 : 1;
  const HostKvExtentStore* extents = storage.stores().host_kv_extents;
  ContextResources released;
  ContextResources need = a.requirements.net_demand;
  for (std::size_t k = 0; k < victims.size(); ++k) {
    const PressureVictim& v = victims[k];
    const std::uint32_t slot = v.owner.slot;
    if (v.disposition > 3 || slot >= storage.config().private_capacity) return 2;
    if (a.has_source_continuation && slot == a.source_slot) return 2;
    for (std::size_t j = 0; j < k; ++j) {
      if (victims[j].owner.slot == slot) return 2;
    }
    if (!storage.is_live_private_continuation(v.owner) ||
        storage.private_header(slot).state != SlotState::retained) {
      return 1;
    }
    const PrivateContinuation& c = storage.continuation(slot);
    if (v.disposition == 1) {
      if (!v.state_actions.empty() || !v.checkpoint_drops.empty()) return 2;
      if (!storage.is_continuation_releasable(slot)) return 1;
      released = add_context_resources(released, storage.sequence_owner_resources(c));
      continue;
    }
    if (!v.checkpoint_drops.empty()) {
      // Drops cut the KV spaces back: they go alone.
      if (v.disposition != 3 || !v.state_actions.empty()) return 2;
      const std::optional<CheckpointDropProjection> drop =
          project_checkpoint_drop(storage, c, v.checkpoint_drops, host_page_bytes(storage));
      if (!drop) return 1;
      released = add_context_resources(released, drop->freed);
      continue;
    }
    if (v.disposition == 3 && v.state_actions.empty()) return 2;
    if (!v.state_actions.empty()) {
      const std::optional<PressureStateEffect> effect = check_pressure_state_actions(storage, c, v.state_actions);
      if (!effect) return 1;
      released = add_context_resources(released, effect->released);
      need = add_context_resources(need, effect->required);
    }
    if (v.disposition == 3) continue;
    if (extents == nullptr || !c.bundle.present || c.bundle.has_backend) return 1;
    std::uint64_t bytes = 0;
    if (v.disposition == 2) {
      if (plan_kv_host_release_actions(*storage.stores().main_kv, *extents, c.bundle.main, bytes).empty())
        return 1;
      released.host_kv_bytes += bytes;
      continue;
    }
    const std::vector<PressureKvAction> actions =
        plan_kv_host_move_actions(*storage.stores().main_kv, *extents, c.bundle.main, bytes);
    released.main_kv_pages += action_pages(actions);
    need.host_kv_bytes += bytes;
  }
  if (!a.has_source_continuation) {
    // The new continuation needs a slot: a free one, or a victim's.
    bool destination = std::any_of(victims.begin(), victims.end(),
                                   [](const PressureVictim& v) { return v.disposition == 1; });
    for (std::uint32_t s = 0; s < storage.config().private_capacity && !destination; ++s)
      destination = storage.private_header(s).state == SlotState::free;
    if (!destination) return 1;
  }
  return fits_after(need, storage.resource_usage(), released, storage.capacity_totals()) ? 0 : 1;
}

void Materializations::prepare_pressure(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  HostKvExtentStore* extents = storage.stores().host_kv_extents;
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  StateImageStore& images = *storage.stores().state_images;
  const cudaStream_t transfer = env_->device != nullptr ? env_->device->transfer_stream() : nullptr;
  bool ordered = false;  // the transfer stream waits for the compute stream's work
  bool issued = false;
  const auto order = [&] {
    if (!ordered) order_after_compute(*env_, compute_done_, transfer);
    ordered = true;
  };
  // The Host copies that go come back first, so that the moves can take
  // their room; their Device copies stay, so an abort loses nothing.
  for (PressureOwnerWork& owner : tx.pressure_owners) {
    if (owner.disposition == 1) continue;
    if (!storage.is_live_private_continuation(owner.handle))
      throw std::logic_error("pressure owner changed before its transfer");
    const PrivateContinuation& c = storage.continuation(owner.handle.slot);
    if (!owner.checkpoint_drops.empty() &&
        !project_checkpoint_drop(storage, c, owner.checkpoint_drops, host_page_bytes(storage))) {
      throw std::logic_error("pressure owner changed before its transfer");
    }
    if (!owner.state_actions.empty()) {
      if (!check_pressure_state_actions(storage, c, owner.state_actions))
        throw std::logic_error("pressure owner changed before its transfer");
      owner.state_transfers = build_pressure_state_transfers(c, owner.state_actions);
      release_pressure_state_duplicates(images, owner.state_transfers);
    }
    if (owner.disposition != 2) continue;
    if (extents == nullptr || !c.bundle.present || c.bundle.has_backend)
      throw std::logic_error("pressure owner changed before its transfer");
    std::uint64_t bytes = 0;
    owner.main_actions = plan_kv_host_release_actions(main, *extents, c.bundle.main, bytes);
    build_pressure_kv_transfers(main, c.bundle.main, owner.main_actions, owner.main_transfers);
    for (std::size_t k = 0; k < owner.main_actions.size(); ++k) {
      release_pressure_host_duplicates(main, extents, c.bundle.main, owner.main_actions[k],
                                       owner.main_transfers[k]);
      prepare_pressure_kv_transfer(main, extents, c.bundle.main, owner.main_actions[k],
                                   owner.main_transfers[k], transfer);
    }
  }
  for (PressureOwnerWork& owner : tx.pressure_owners) {
    if (!storage.is_live_private_continuation(owner.handle)) {
      throw std::logic_error("pressure owner changed before its transfer");
    }
    if (owner.disposition == 1) {
      if (!storage.is_continuation_releasable(owner.handle.slot))
        throw std::logic_error("pressure owner changed before its transfer");
      continue;
    }
    try {
      const bool moves_state = std::any_of(owner.state_transfers.begin(), owner.state_transfers.end(),
                                           [](const PressureStateTransfer& r) { return (r.kind - 1) % 3 == 1; });
      if (moves_state) {
        if (storage.stores().state_slots == nullptr)
          throw std::logic_error("pressure owner changed before its transfer");
        order();
        issue_pressure_state_moves(images, storage.stores().host_states, *storage.stores().state_slots,
                                   owner.state_transfers, transfer);
        issued = true;
      }
      if (owner.disposition != 0) continue;
      const PrivateContinuation& c = storage.continuation(owner.handle.slot);
      if (extents == nullptr || !c.bundle.present || c.bundle.has_backend)
        throw std::logic_error("pressure owner changed before its transfer");
      std::uint64_t bytes = 0;
      owner.main_actions = plan_kv_host_move_actions(main, *extents, c.bundle.main, bytes);
      build_pressure_kv_transfers(main, c.bundle.main, owner.main_actions, owner.main_transfers);
      if (bytes != 0) order();
      for (std::size_t k = 0; k < owner.main_actions.size(); ++k)
        prepare_pressure_kv_transfer(main, extents, c.bundle.main, owner.main_actions[k],
                                     owner.main_transfers[k], transfer);
      issued = issued || bytes != 0;
    } catch (const std::bad_alloc&) {
      // The Host arena or state pool cannot hold the copies after all: the
      // victim goes whole instead, as its release gives back at least as
      // much.
      if (transfer != nullptr) cudaStreamSynchronize(transfer);
      owner.main_transfers.clear();
      owner.main_actions.clear();
      abort_pressure_state_transfers(images, owner.state_transfers);
      owner.state_transfers.clear();
      if (!owner.checkpoint_drops.empty() || !storage.is_continuation_releasable(owner.handle.slot)) throw;
      owner.disposition = 1;
    }
  }
  if (issued && transfer_done_ != nullptr) {
    transfer_done_->record(transfer);
    tx.pressure_in_flight = true;
  } else if (issued && transfer != nullptr) {
    cudaStreamSynchronize(transfer);
  }
}

void Materializations::commit_pressure(MaterializationTransaction& tx) noexcept {
  SequenceStorage& storage = *env_->storage;
  HostKvExtentStore* extents = storage.stores().host_kv_extents;
  tx.pressure_in_flight = false;
  bool dropped = false;
  for (PressureOwnerWork& owner : tx.pressure_owners) {
    if (owner.disposition == 1) {
      storage.retire_continuation(owner.handle.slot);
      owner.released = true;
    } else {
      if (!owner.state_transfers.empty()) {
        settle_pressure_state_actions(*storage.stores().state_images, owner.state_transfers);
        owner.state_transfers.clear();
      }
      LogicalKvPageStore& pages = storage.stores().main_kv->page_store();
      for (std::size_t k = 0; k < owner.main_actions.size(); ++k)
        commit_pressure_kv_action(pages, extents, owner.main_actions[k], owner.main_transfers[k]);
      if (owner.disposition == 0) {
        const std::uint32_t moved = action_pages(owner.main_actions);
        kv_moved_pages_ += moved;
        tx.counters.spill_pages += moved;
      }
      owner.main_transfers.clear();
      PrivateContinuation& c = storage.continuation(owner.handle.slot);
      try {
        // Checked when prepared; nothing else changed the owner since.
        for (const CheckpointKey& key : owner.checkpoint_drops) drop_private_checkpoint(storage, c, key);
        if (!owner.checkpoint_drops.empty()) owner.dropped_summary = storage.summarize_continuation(c);
        if (!owner.state_actions.empty()) storage.bind_continuation_hidden(c);
      } catch (...) {
        std::terminate();
      }
      dropped = dropped || !owner.checkpoint_drops.empty();
    }
    owner.committed = true;
  }
  if (dropped && extents != nullptr) extents->release_unprotected();
  tx.pressure_settled = true;
  if (tx.continuation.present && tx.continuation.awaits_victim) {
    if (storage.private_header(tx.continuation.slot).state != SlotState::free) std::terminate();
    storage.private_header(tx.continuation.slot).state = SlotState::reserved;
    tx.continuation.awaits_victim = false;
  }
}

void Materializations::report_pressure(const MaterializationTransaction& tx, MaterializationResult& result) {
  result.pressure_owners.clear();
  for (const PressureOwnerWork& owner : tx.pressure_owners)
    result.pressure_owners.push_back({owner.committed, owner.released,
                                      owner.committed ? static_cast<std::uint32_t>(owner.checkpoint_drops.size()) : 0,
                                      owner.dropped_summary});
}

}  // namespace drelix::models::qwen3_5
