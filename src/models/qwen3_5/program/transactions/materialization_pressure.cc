// The memory-pressure steps of a materialization: the victims it names are
// checked, the Host copies it releases given back first (their Device
// copies stay, so nothing is lost), their moves (KV pages and StateImages)
// issued, and only once every copy completed are the victims released,
// their Device copies given up or their checkpoints dropped. Shared
// prefixes that give way are released whole at that same point, so an abort
// before it leaves them as they were.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {
namespace {

// A live shared prefix that no request reads and no transaction pins.
bool releasable_shared(const SequenceStorage& storage, const SharedPrefixHandle& v) {
  return storage.is_live_shared_prefix(v) && storage.shared_prefix(v.slot).pin_count == 0 &&
         storage.is_shared_publication_releasable(v.slot, SlotState::retained);
}

}  // namespace

std::uint8_t Materializations::validate_pressure(const AdmissionAssessmentRecord& a,
                                                 std::span<const PressureVictim> victims,
                                                 std::span<const SharedPrefixHandle> shared_victims) const {
  const SequenceStorage& storage = *env_->storage;
  if (victims.empty() && shared_victims.empty()) return storage.fits_resources(a.requirements.net_demand) ? 0 : 1;
  const std::optional<std::uint32_t> source =
      a.has_source_continuation ? std::optional<std::uint32_t>(a.source_slot) : std::nullopt;
  PressureVictimEffect effect = project_pressure_victims(storage, victims, source);
  if (effect.code != 0) return effect.code;
  // A shared victim named twice, or the shared source, is malformed.
  for (std::size_t k = 0; k < shared_victims.size(); ++k) {
    const SharedPrefixHandle& v = shared_victims[k];
    if (v.slot >= storage.config().shared_capacity || (a.has_shared_source && v.slot == a.shared_slot)) return 2;
    for (std::size_t j = 0; j < k; ++j)
      if (shared_victims[j].slot == v.slot) return 2;
  }
  for (const SharedPrefixHandle& v : shared_victims) {
    if (!releasable_shared(storage, v)) return 1;
    effect.released =
        add_context_resources(effect.released, storage.shared_owner_resources(storage.shared_prefix(v.slot)));
  }
  if (!a.has_source_continuation) {
    // The new continuation needs a slot: a free one, or a victim's.
    bool destination = std::any_of(victims.begin(), victims.end(),
                                   [](const PressureVictim& v) { return v.disposition == 1; });
    for (std::uint32_t s = 0; s < storage.config().private_capacity && !destination; ++s)
      destination = storage.private_header(s).state == SlotState::free;
    if (!destination) return 1;
  }
  const ContextResources need = add_context_resources(a.requirements.net_demand, effect.required);
  return fits_after_release(need, storage.resource_usage(), effect.released, storage.capacity_totals()) ? 0 : 1;
}

void Materializations::check_shared_victims(const MaterializationTransaction& tx) const {
  for (const SharedPrefixHandle& v : tx.shared_victims) {
    if (!releasable_shared(*env_->storage, v))
      throw std::logic_error("shared pressure owner changed before its release");
  }
}

void Materializations::prepare_pressure(MaterializationTransaction& tx) {
  check_shared_victims(tx);
  PressureStreams streams;
  if (env_->device != nullptr)
    streams = {true, env_->device->stream(), env_->device->transfer_stream(), compute_done_};
  const bool issued = issue_pressure_owner_work(*env_->storage, streams, tx.pressure_owners);
  if (issued && transfer_done_ != nullptr) {
    transfer_done_->record(streams.transfer);
    tx.pressure_in_flight = true;
  } else if (issued && streams.transfer != nullptr) {
    cudaStreamSynchronize(streams.transfer);
  }
}

void Materializations::commit_pressure(MaterializationTransaction& tx) noexcept {
  SequenceStorage& storage = *env_->storage;
  tx.pressure_in_flight = false;
  // Checked just before: a publication that cannot go now is a broken
  // invariant, and the release ends the process.
  for (std::size_t k = 0; k < tx.shared_victims.size(); ++k) {
    storage.release_shared_publication(tx.shared_victims[k].slot, SlotState::retained);
    tx.shared_victims_released[k] = 1;
  }
  const std::uint64_t moved = commit_pressure_owner_work(storage, tx.pressure_owners);
  kv_moved_pages_ += moved;
  tx.counters.spill_pages += moved;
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
  result.shared_owners.clear();
  for (const std::uint8_t released : tx.shared_victims_released)
    result.shared_owners.push_back({released != 0, released != 0, released != 0 ? 1u : 0u, std::nullopt});
}

}  // namespace drelix::models::qwen3_5
