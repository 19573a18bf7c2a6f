// The checkpoint observation rows of the private owner records: rebuilt
// whenever an owner's continuation changes, counted when an admission
// resumes from one of its checkpoints.
#include <stdexcept>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// The row of `key` carried over from `previous`, or a fresh one.
void append_observation_row(std::vector<CheckpointObservation>& rows,
                            std::span<const CheckpointObservation> previous, std::uint8_t retention_kind,
                            const q::CheckpointKey& key) {
  if (rows.size() == rows.capacity())
    throw std::logic_error("checkpoint observation rows exceed their reservation");
  CheckpointObservation row{key, {retention_kind, 0, 0}};
  if (const ObservationData* kept = ResourceManager::find_owner(previous, key)) {
    row.data.use_count = kept->use_count;
    row.data.last_use = kept->last_use;
  }
  rows.push_back(row);
}

}  // namespace

const ObservationData* ResourceManager::find_owner(std::span<const CheckpointObservation> rows,
                                                   const q::CheckpointKey& key) {
  for (const CheckpointObservation& row : rows)
    if (row.key == key) return &row.data;
  return nullptr;
}

void ResourceManager::rebuild_outcome_rows(std::uint32_t slot, const q::ContinuationSummary& summary,
                                           std::uint8_t retention_kind) {
  PrivateOwnerRecord& record = private_owners_.at(slot);
  outcome_rows_.clear();
  q::for_each_checkpoint(summary, [&](const q::CheckpointSummary& c) {
    append_observation_row(outcome_rows_, record.observations, retention_kind, c.key);
  });
  // Both lists hold the same reservation, so the copy never allocates.
  record.observations.assign(outcome_rows_.begin(), outcome_rows_.end());
  // The checkpoints themselves, for the prefix index; the anchor list keeps
  // its reservation.
  record.summary.endpoint = summary.endpoint;
  record.summary.rewrite = summary.rewrite;
  record.summary.long_anchors.assign(summary.long_anchors.begin(), summary.long_anchors.end());
  record.summary.bound = 0;
}

void ResourceManager::count_checkpoint_use(PrivateOwnerRecord& record, const q::CheckpointKey& key) {
  for (CheckpointObservation& row : record.observations) {
    if (!(row.key == key)) continue;
    row.data.use_count = saturating_add(row.data.use_count, 1);
    row.data.last_use = use_clock_ = saturating_add(use_clock_, 1);
    return;
  }
}

}  // namespace drelix::runtime
