/*
 * Builds the policy view of one cached checkpoint, for a private owner or a shared publication,
 * pricing both by the same rule so they can be weighed against each other.
 */
#include "runtime/planning/pressure/owner_checkpoints.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace drelix::runtime {

OwnerCheckpoint private_checkpoint_policy(const ContextCostModel& model,
                                          std::span<const CheckpointObservation> observations,
                                          const models::qwen3_5::CheckpointSummary& summary,
                                          const PrefixDemand& demand,
                                          std::vector<models::qwen3_5::RecoveryAlternative> alternatives) {
  const models::qwen3_5::CheckpointKey& key = summary.key;
  const ObservationData* seen = ResourceManager::find_owner(observations, key);
  // A checkpoint without an observation means the catalogue and the observations disagree, so it
  // throws rather than invent a use history.
  if (seen == nullptr) throw std::logic_error("catalogued checkpoint has no policy observation");
  OwnerCheckpoint checkpoint;
  checkpoint.key = key;
  checkpoint.use_count = seen->use_count;
  checkpoint.last_use = seen->last_use;
  checkpoint.demand_mask = demand.mask(summary.prefix);
  checkpoint.value = model.prefill_cost(summary.rebuild_work);
  checkpoint.alternatives = std::move(alternatives);
  // Rebuilding is always possible, so it caps the cost: a value of 800 with a cheapest recovery of
  // 1200 gives 800. The alternatives are read from the checkpoint because the parameter has been
  // moved from.
  checkpoint.current_cost = std::min(checkpoint.value, model.cheapest_recovery_cost(checkpoint.alternatives));
  return checkpoint;
}

// Needs no lookup and no missing-observation check, since the record carries its own observation.
OwnerCheckpoint shared_checkpoint_policy(const ContextCostModel& model, const SharedPublicationRecord& record,
                                         const PrefixDemand& demand,
                                         std::vector<models::qwen3_5::RecoveryAlternative> alternatives) {
  OwnerCheckpoint checkpoint;
  checkpoint.key = record.checkpoint.key;
  checkpoint.demand_mask = demand.mask(record.checkpoint.prefix);
  checkpoint.value = model.prefill_cost(record.checkpoint.rebuild_work);
  checkpoint.alternatives = std::move(alternatives);
  checkpoint.current_cost = std::min(checkpoint.value, model.cheapest_recovery_cost(checkpoint.alternatives));
  checkpoint.use_count = record.observation.use_count;
  checkpoint.last_use = record.observation.last_use;
  return checkpoint;
}

}  // namespace drelix::runtime
