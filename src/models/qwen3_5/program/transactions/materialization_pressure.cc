// The memory-pressure steps of a materialization: the victims it names are
// checked, the Host copies it releases given back first (their Device
// copies stay, so nothing is lost), their moves (KV pages and StateImages)
// issued, and only once every copy completed are the victims released,
// their Device copies given up or their checkpoints dropped.
#include <algorithm>
#include <exception>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {

std::uint8_t Materializations::validate_pressure(const AdmissionAssessmentRecord& a,
                                                 std::span<const PressureVictim> victims) const {
  const SequenceStorage& storage = *env_->storage;
  if (victims.empty()) return storage.fits_resources(a.requirements.net_demand) ? 0 : 1;
  const std::optional<std::uint32_t> source =
      a.has_source_continuation ? std::optional<std::uint32_t>(a.source_slot) : std::nullopt;
  const PressureVictimEffect effect = project_pressure_victims(storage, victims, source);
  if (effect.code != 0) return effect.code;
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

void Materializations::prepare_pressure(MaterializationTransaction& tx) {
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
}

}  // namespace drelix::models::qwen3_5
