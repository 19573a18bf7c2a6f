// The shared-prefix publication records of the logical view: their keys,
// the lanes that reference them, the checks and effects of a
// materialization's shared source and shared pressure owners, and demand
// probation.
#include <limits>
#include <stdexcept>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

// Wraps from the maximum to 1, so the result is never 0.
std::uint64_t next_generation(std::uint64_t g) {
  return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1;
}

bool same_work(const models::qwen3_5::PrefillWork& a, const models::qwen3_5::PrefillWork& b) {
  return a.chunks == b.chunks && a.tokens == b.tokens && a.attention_pairs == b.attention_pairs &&
         a.vision_items == b.vision_items && a.vision_patches == b.vision_patches;
}

// Every field, in order.
bool same_summary(const models::qwen3_5::CheckpointSummary& a, const models::qwen3_5::CheckpointSummary& b) {
  return a.key == b.key && a.shared == b.shared && a.prefix == b.prefix && a.residency == b.residency &&
         a.main_kv_frontier == b.main_kv_frontier && a.backend_kv_frontier == b.backend_kv_frontier &&
         a.main_kv_pages == b.main_kv_pages && a.backend_kv_pages == b.backend_kv_pages &&
         same_work(a.rebuild_work, b.rebuild_work) && a.reserved == b.reserved;
}

}  // namespace

// The key captures the generation of this moment, so it stops passing is_live_published once the
// record's generation moves on. A slot out of range throws from at().
OwnerKey ResourceManager::shared_owner_key(std::uint32_t slot) const {
  const SharedPublicationRecord& r = shared_publications_.at(slot);
  return {1, r.serial, slot, r.generation};
}

// The slot is bounded before it is used as an index. Matching serial and generation rejects a key
// taken before the record was cleared or its summary changed.
bool ResourceManager::is_live_published(const OwnerKey& key) const {
  if (key.kind != 1 || key.slot >= shared_slots_) return false;
  const SharedPublicationRecord& r = shared_publications_[key.slot];
  return r.state == OwnerState::Live && r.published && r.serial == key.serial &&
         r.generation == key.generation;
}

// Counts edges, not lanes: a lane with two edges to the slot adds 2. Inactive lanes add nothing,
// whatever edges they still list.
std::uint32_t ResourceManager::count_owner_references(std::uint32_t slot) const {
  std::uint32_t n = 0;
  for (std::uint32_t l = 0; l < lane_count_; ++l) {
    if (!lanes_[l].active) continue;
    for (const SourceEdge& edge : lanes_[l].shared_sources) n += edge.kind == 1 && edge.slot == slot ? 1 : 0;
  }
  return n;
}

// Pins and lane edges are separate holds, and either one keeps the record from being given up. The
// liveness test comes first because it also bounds the slot for the index that follows.
bool ResourceManager::is_shared_pressure_owner(const OwnerKey& key) const {
  return is_live_published(key) && shared_publications_[key.slot].pin_count == 0 &&
         count_owner_references(key.slot) == 0;
}

std::optional<std::uint32_t> ResourceManager::free_shared_slot() const {
  for (std::uint32_t s = 0; s < shared_slots_; ++s) {
    if (shared_publications_[s].state == OwnerState::Free) return s;
  }
  return std::nullopt;
}

std::uint32_t ResourceManager::vacant_shared_slots() const {
  std::uint32_t n = 0;
  for (const SharedPublicationRecord& r : shared_publications_) n += r.state == OwnerState::Free ? 1 : 0;
  return n;
}

// Refuses to run while a transaction is open, and throws rather than skipping a record that is
// pinned, referenced or changed since the key was taken.
void ResourceManager::release_shared(const OwnerKey& key) {
  if (transaction_kind_ != TransactionKind::None || !is_shared_pressure_owner(key))
    throw std::logic_error("shared publication is not releasable");
  clear_owner_slot(shared_publications_[key.slot]);
}

// Resets the record but carries over two things. The generation is advanced, say from 7 to 8, so
// keys to the old contents no longer match; the capability is kept unchanged. Both are read before
// the reset wipes them.
void ResourceManager::clear_owner_slot(SharedPublicationRecord& record) {
  const std::uint64_t generation = next_generation(record.generation);
  const SharedPrefixCapability capability = record.capability;
  record = SharedPublicationRecord{};
  record.generation = generation;
  record.capability = capability;
}

// Checks a planned choice against the records as they are now and changes nothing, so a stale plan
// throws before any effect of it is applied here.
void ResourceManager::check_shared_choice(const ResourceChoice& choice) const {
  if (choice.shared_source) {
    const OwnerKey& key = *choice.shared_source;
    if (key.kind != 1 || key.slot >= shared_slots_) throw std::logic_error("shared source slot is invalid");
    if (!is_live_published(key)) throw std::logic_error("shared source changed after planning");
  }
  for (std::size_t k = 0; k < choice.shared_actions.size(); ++k) {
    const PressureActionChoice& action = choice.shared_actions[k];
    const std::uint32_t slot = action.key.slot;
    bool repeated = false;
    // Owners are compared by slot alone, so two keys of different generations for one slot still
    // count as a repeat. The shared source may not be a pressure owner as well.
    for (std::size_t j = 0; j < k; ++j) repeated = repeated || choice.shared_actions[j].key.slot == slot;
    if (slot >= shared_slots_ || repeated || (choice.shared_source && choice.shared_source->slot == slot))
      throw std::logic_error("shared pressure owner is invalid");
    if (!is_shared_pressure_owner(action.key) || action.disposition > 3)
      throw std::logic_error("shared pressure owner changed after planning");
  }
}

// Ends demand probation for live published records once the history says so for their prefix and
// limit. The limit is zeroed together with the flag.
void ResourceManager::settle_probation() {
  for (SharedPublicationRecord& r : shared_publications_) {
    if (r.state != OwnerState::Live || !r.published || !r.probation) continue;
    if (history_.ends_probation(r.checkpoint.prefix, r.probation_limit)) {
      r.probation = false;
      r.probation_limit = 0;
    }
  }
}

// The pin is dropped whether or not the work was published; use count, clock and summary change
// only when it was.
void ResourceManager::adopt_shared_source(const ResourceChoice& choice, bool published,
                                          const std::optional<models::qwen3_5::CheckpointSummary>& refreshed) {
  if (!choice.shared_source) return;
  SharedPublicationRecord& source = shared_publications_[choice.shared_source->slot];
  if (source.pin_count > 0) --source.pin_count;
  if (!published) return;
  source.observation.use_count = saturating_add(source.observation.use_count, 1);
  // Clock and stamp advance together, so each later use gets a higher last_use until the clock
  // saturates.
  source.observation.last_use = use_clock_ = saturating_add(use_clock_, 1);
  // The generation moves only when the summary differs. An identical refresh leaves existing keys
  // to this source valid.
  if (refreshed && !same_summary(*refreshed, source.checkpoint)) {
    source.checkpoint = *refreshed;
    source.generation = next_generation(source.generation);
  }
}

}  // namespace drelix::runtime
