/*
 * Decides which cell an admission will write to, from the candidate it resumes from, the
 * publication path and the planned pressure actions. Source and path pick a first destination;
 * then each action is checked against the current owner records, and evicting a private owner may
 * supply a cell that was lacking. An empty result stands both for a refused combination and for
 * the lack of a cell.
 */
#include "runtime/planning/pressure/admission_destination.h"

namespace drelix::runtime {
namespace {

// A private source counts only while its lane is active; a shared edge counts in any lane.
bool names_in_a_lane(const ResourceManager& resources, const OwnerKey& key) {
  for (std::uint32_t l = 0; l < resources.lane_count(); ++l) {
    const LogicalLaneRecord& lane = resources.lane(l);
    if (key.kind == 0) {
      if (lane.active && lane.private_source && lane.private_source->slot == key.slot) return true;
      continue;
    }
    for (const SourceEdge& edge : lane.shared_sources) {
      if (edge.kind == 1 && edge.slot == key.slot) return true;
    }
  }
  return false;
}

// Whether `key` still names an owner the admission may act on.
bool actionable(const ResourceManager& resources, const DestinationCandidate& candidate,
                const OwnerKey& key) {
  if (key.kind == 1) {
    // The owner the candidate resumes from may not also be acted on; an empty optional never
    // equals a slot, so without a source nothing is excluded here.
    if (key.slot >= resources.shared_slots() || candidate.shared_source == key.slot) return false;
    const SharedPublicationRecord& r = resources.shared_publication(key.slot);
    return r.state == OwnerState::Live && r.published && r.serial == key.serial &&
           r.generation == key.generation && r.pin_count == 0 && !names_in_a_lane(resources, key);
  }
  if (key.kind != 0 || key.slot >= resources.private_slots() || candidate.private_source == key.slot)
    return false;
  return resources.is_live_retained(key) && !names_in_a_lane(resources, key);
}

}  // namespace

std::optional<std::uint32_t> admission_destination(std::span<const DestinationCandidate> candidates,
                                                   const ResourceManager& resources,
                                                   std::span<const OwnerKey> owners,
                                                   std::uint32_t candidate_id, PublicationPath path,
                                                   std::span<const PressureOwnerAction> actions) {
  const DestinationCandidate* candidate = nullptr;
  for (const DestinationCandidate& c : candidates) {
    if (c.id == candidate_id) {
      candidate = &c;
      break;
    }
  }
  if (candidate == nullptr || (candidate->private_source && candidate->shared_source)) return std::nullopt;
  std::optional<std::uint32_t> destination;
  if (candidate->shared_source) {
    if (path != PublicationPath::Fork) return std::nullopt;
    destination = resources.free_publication_cell();
  } else if (candidate->private_source) {
    // Taking over reuses the source's own slot; any other path asks for a free cell.
    destination =
        path == PublicationPath::Own ? candidate->private_source : resources.free_publication_cell();
  } else {
    if (path == PublicationPath::Fork) return std::nullopt;
    destination = resources.free_publication_cell();
  }
  // Runs even when a destination is already found, since one bad or repeated action voids the
  // whole answer.
  for (std::size_t k = 0; k < actions.size(); ++k) {
    const PressureOwnerAction& action = actions[k];
    if (action.disposition > 3 || action.owner_id >= owners.size()) return std::nullopt;
    for (std::size_t j = 0; j < k; ++j) {
      if (actions[j].owner_id == action.owner_id) return std::nullopt;
    }
    const OwnerKey& key = owners[action.owner_id];
    if (!actionable(resources, *candidate, key)) return std::nullopt;
    // With no free cell, the first whole eviction of a private owner gives its slot: evicting
    // private slots 4 and then 2 yields 4. An evicted shared owner gives none.
    if (key.kind == 0 && !destination && action.disposition == 1) destination = key.slot;
  }
  return destination;
}

}  // namespace drelix::runtime
