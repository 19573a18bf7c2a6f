// The pressure victims of a capture: checked when it is begun (the plan's
// requirement must fit once they are gone) and released whole by its first
// step, before its own preparation takes their room.
#include <stdexcept>

#include "models/qwen3_5/program/transactions/capture/captures.h"

namespace drelix::models::qwen3_5 {
namespace {

template <typename Handle>
bool repeats(const std::vector<Handle>& handles) {
  for (std::size_t k = 0; k < handles.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      if (handles[j].slot == handles[k].slot) return true;
    }
  }
  return false;
}

bool releasable_private(const SequenceStorage& storage, const ContinuationHandle& v) {
  return storage.is_live_private_continuation(v) &&
         storage.private_header(v.slot).state == SlotState::retained &&
         storage.is_continuation_releasable(v.slot);
}

bool releasable_shared(const SequenceStorage& storage, const SharedPrefixHandle& v) {
  return storage.is_live_shared_prefix(v) && storage.shared_prefix(v.slot).pin_count == 0 &&
         storage.is_shared_publication_releasable(v.slot, SlotState::retained);
}

}  // namespace

void Captures::check_victim_rows(const CapturePressurePlan& plan, const SharedPrefixHandle* replaced) const {
  bool malformed = repeats(plan.private_victims) || repeats(plan.shared_victims);
  for (const SharedPrefixHandle& v : plan.shared_victims)
    malformed = malformed || (replaced != nullptr && v.slot == replaced->slot);
  if (malformed) throw std::logic_error("capture pressure plan is malformed");
}

bool Captures::fits_after_victims(const CapturePressurePlan& plan) const {
  const SequenceStorage& storage = *env_->storage;
  ContextResources released;
  for (const SharedPrefixHandle& v : plan.shared_victims) {
    if (!releasable_shared(storage, v)) return false;
    released = add_context_resources(released, storage.shared_owner_resources(storage.shared_prefix(v.slot)));
  }
  for (const ContinuationHandle& v : plan.private_victims) {
    if (!releasable_private(storage, v)) return false;
    released =
        add_context_resources(released, storage.sequence_owner_resources(storage.continuation(v.slot)));
  }
  return resources_within(storage.resource_deficit(plan.requirement), released);
}

void Captures::release_victims(CaptureTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  for (std::size_t k = 0; k < tx.shared_victims.size(); ++k) {
    if (tx.shared_victims_released[k] != 0) continue;
    const SharedPrefixHandle& v = tx.shared_victims[k];
    if (!releasable_shared(storage, v))
      throw std::logic_error("capture pressure victim changed before release");
    storage.release_shared_publication(v.slot, SlotState::retained);
    tx.shared_victims_released[k] = 1;
  }
  for (std::size_t k = 0; k < tx.private_victims.size(); ++k) {
    if (tx.private_victims_released[k] != 0) continue;
    const ContinuationHandle& v = tx.private_victims[k];
    if (!releasable_private(storage, v))
      throw std::logic_error("capture pressure victim changed before release");
    storage.retire_continuation(v.slot);
    tx.private_victims_released[k] = 1;
  }
  tx.victims_settled = true;
}

}  // namespace drelix::models::qwen3_5
