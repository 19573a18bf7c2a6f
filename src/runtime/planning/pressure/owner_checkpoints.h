// What a cached owner's checkpoints are worth to a pressure search: each is
// worth rebuilding it by prefill, less what recovering it costs now (the
// cheapest of the Program's ways back), with its use and the recent
// admissions that asked for its prefix. Plain values from the resource
// manager's records; the caller asks the Program for the ways back.
// Scheduler thread; reads, changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

// Which recent admissions asked for a prefix: over the demand window with
// the current admission when `current` is set (an admission's search), else
// over the whole history (a capture's planning); none without a history.
struct PrefixDemand {
  const PressureHistory* history = nullptr;
  const AdmissionIdentity* current = nullptr;

  std::uint32_t mask(const PrefixKey& key) const noexcept {
    if (history == nullptr) return 0;
    return current != nullptr ? history->find_outcome_slot(key, *current) : history->outcome_group_mask(key);
  }
};

// One checkpoint of a retained continuation, its use from its cell's
// observation rows; `alternatives` are its ways back now. std::logic_error
// "catalogued checkpoint has no policy observation" when the rows have none
// for it.
OwnerCheckpoint private_checkpoint_policy(const ContextCostModel& model,
                                          std::span<const CheckpointObservation> observations,
                                          const models::qwen3_5::CheckpointSummary& summary,
                                          const PrefixDemand& demand,
                                          std::vector<models::qwen3_5::RecoveryAlternative> alternatives);

// A shared prefix's one checkpoint, its use from its publication record.
OwnerCheckpoint shared_checkpoint_policy(const ContextCostModel& model, const SharedPublicationRecord& record,
                                         const PrefixDemand& demand,
                                         std::vector<models::qwen3_5::RecoveryAlternative> alternatives);

}  // namespace drelix::runtime
