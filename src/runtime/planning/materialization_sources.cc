// The checks of what a materialization's program result says of its
// sources: the retained continuation it took over or forked, and the shared
// prefix it forked. Both run after the pressure owners' checks and before
// anything of the result is applied.
#include <stdexcept>

#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

void ResourceManager::check_private_source(const ResourceChoice& choice,
                                           const MaterializationResult& outcome) const {
  if (!choice.private_source) {
    if (outcome.private_source) throw std::logic_error("root materialization returned a private source result");
    return;
  }
  const OwnerKey& key = *choice.private_source;
  if (key.kind != 0 || key.slot >= private_slots_)
    throw std::logic_error("materialization private source capability is malformed");
  const PrivateOwnerRecord& owner = private_owners_[key.slot];
  const PrivateSourceResult* result = outcome.private_source ? &*outcome.private_source : nullptr;
  const bool published = outcome.published();
  // Only a published take-over consumes the source; an aborted one leaves
  // it in its cell.
  const bool in_place = published && choice.in_place;
  if (result == nullptr || owner.state != OwnerState::Held || owner.serial != key.serial ||
      owner.generation != key.generation || result->in_place != in_place ||
      (result->summary && (result->in_place || !is_valid_owner_summary(*result->summary))) ||
      (published && !choice.in_place && is_retained_source(key.slot))) {
    throw std::logic_error("materialization private source result is invalid");
  }
}

void ResourceManager::check_shared_source(const ResourceChoice& choice,
                                          const MaterializationResult& outcome) const {
  if (!choice.shared_source) {
    if (outcome.shared_source)
      throw std::logic_error("materialization returned an unexpected shared source result");
    return;
  }
  const OwnerKey& key = *choice.shared_source;
  if (key.kind != 1 || key.slot >= shared_slots_)
    throw std::logic_error("materialization shared source capability is malformed");
  const SharedPublicationRecord& source = shared_publications_[key.slot];
  if (!outcome.shared_source || source.pin_count == 0 || source.serial != key.serial ||
      source.generation != key.generation) {
    throw std::logic_error("materialization shared source result is invalid");
  }
  // The program pins a publication once per lane that reads it; a
  // published fork adds the destination lane.
  const models::qwen3_5::SharedPrefixSummary& after = *outcome.shared_source;
  const std::uint32_t readers = count_owner_references(key.slot) + (outcome.published() ? 1 : 0);
  if (!is_committed_shared_action(after.checkpoint) || !(after.checkpoint.key == source.checkpoint.key) ||
      !(after.checkpoint.prefix == source.checkpoint.prefix) || after.pin_count != readers) {
    throw std::logic_error("materialization shared source summary is invalid");
  }
}

}  // namespace drelix::runtime
