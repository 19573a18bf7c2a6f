// What a transaction's adoption does to the pressure owners it held: each
// action's result is checked against the owner's record and the action
// (nothing changes while checking), then applied: an owner that went whole
// is forgotten, one whose action took effect takes its new checkpoints and
// a new generation, any other comes back as it was. Shared by the adoption
// of materializations and of captures.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// Wraps from the largest value to 1, so a bumped generation is never 0.
std::uint64_t next_generation(std::uint64_t g) {
  return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1;
}

// 0, 2 and 3 keep the owner; 1 releases it whole.
bool stays(std::uint8_t disposition) { return disposition == 0 || disposition == 2 || disposition == 3; }

// A committed lesser action may fall back to releasing its owner whole
// (its copies did not fit); a whole eviction never becomes a lesser one.
bool fell_back(std::uint8_t done, std::uint8_t chosen) { return done == 1 && chosen != 1; }

// A private checkpoint must not be marked shared, its prefix must end exactly at the key's
// frontier, and its page count and rebuild tokens must be non-zero.
bool well_formed(const q::CheckpointSummary& c) {
  return c.key.frontier != 0 && !c.shared && c.prefix.frontier == c.key.frontier && c.main_kv_pages != 0 &&
         c.rebuild_work.tokens != 0;
}

}  // namespace

// A shared publication is one checkpoint of kind 3 with ordinal 0, whose key frontier equals its
// main KV frontier. check_shared_source applies the same test to a materialization's source.
bool is_committed_shared_action(const q::CheckpointSummary& c) noexcept {
  return c.key.kind == 3 && c.key.frontier != 0 && c.key.frontier == c.main_kv_frontier && c.key.ordinal == 0 &&
         c.shared && c.main_kv_pages != 0 && c.rebuild_work.tokens != 0;
}

// Kinds are tied to positions: the endpoint is kind 0, the rewrite anything but 0, 3 or 4, the
// long anchors kind 4. A summary with no checkpoint at all is refused, so an owner that lost
// everything has to be reported as evicted, not as kept with an empty summary.
bool ResourceManager::is_valid_owner_summary(const q::ContinuationSummary& s) const {
  if (q::checkpoint_count(s) == 0 || s.long_anchors.size() > long_anchors_) return false;
  if (s.endpoint && (s.endpoint->key.kind != 0 || s.endpoint->key.ordinal != 0 || !well_formed(*s.endpoint)))
    return false;
  if (s.rewrite) {
    const std::uint8_t kind = s.rewrite->key.kind;
    if (kind == 0 || kind == 3 || kind == 4 || s.rewrite->key.ordinal != 0 || !well_formed(*s.rewrite))
      return false;
  }
  // Anchor ordinals are unique and lie in 1 to long_anchors_, in any order: with a limit of 2, {2,
  // 1} passes while {1, 1} and {3} fail.
  for (std::size_t k = 0; k < s.long_anchors.size(); ++k) {
    const q::CheckpointKey& key = s.long_anchors[k].key;
    if (key.kind != 4 || key.ordinal == 0 || key.ordinal > long_anchors_ || !well_formed(s.long_anchors[k]))
      return false;
    for (std::size_t j = 0; j < k; ++j) {
      if (s.long_anchors[j].key.ordinal == key.ordinal) return false;
    }
  }
  return true;
}

void ResourceManager::check_claim_manifest(std::span<const PressureActionChoice> actions,
                                           std::optional<std::uint32_t> excluded_slot, const char* message) {
  for (std::size_t k = 0; k < actions.size(); ++k) {
    // An empty optional compares unequal to every slot, so without an excluded slot only repeats
    // among the actions count.
    bool repeated = excluded_slot == actions[k].key.slot;
    for (std::size_t j = 0; j < k; ++j) {
      repeated = repeated || actions[j].owner_id == actions[k].owner_id || actions[j].key.slot == actions[k].key.slot;
    }
    if (repeated) throw std::logic_error(message);
  }
}

// Owner ids must differ across both kinds, but slots are compared only within one kind, since
// private and shared slots index separate tables.
void ResourceManager::check_claim_manifests(const ClaimManifest& claims) {
  check_claim_manifest(claims.private_actions, claims.private_excluded, claims.private_unique);
  for (const PressureActionChoice& s : claims.shared_actions) {
    for (const PressureActionChoice& p : claims.private_actions) {
      if (p.owner_id == s.owner_id) throw std::logic_error(claims.changes_kind);
    }
  }
  check_claim_manifest(claims.shared_actions, claims.shared_excluded, claims.shared_unique);
}

// Only checks, changing nothing; retire_owner_slot applies the result and relies on this, for it
// indexes by the slot without a range test of its own.
void ResourceManager::adopt_private_action(const PressureActionChoice& action, bool published,
                                           const PressureOwnerResult& result) const {
  if (action.key.slot >= private_slots_) throw std::logic_error("private action result has an invalid slot");
  const PrivateOwnerRecord& owner = private_owners_[action.key.slot];
  // The record must still be the retained, Held one that the action's key names; a different
  // serial or generation means the key is stale.
  if (action.key.kind != 0 || owner.state != OwnerState::Held || owner.serial != action.key.serial ||
      owner.generation != action.key.generation || !owner.retained)
    throw std::logic_error("private action owner changed before adoption");
  const q::ContinuationSummary* after = result.final_summary ? &*result.final_summary : nullptr;
  if (after != nullptr && !is_valid_owner_summary(*after))
    throw std::logic_error("private action returned an invalid final summary");
  // A published transaction needs this action committed; an unpublished one may still report a
  // committed action, which is then checked the same way.
  if (published && !result.committed) throw std::logic_error("selected private pressure action was not committed");
  const q::ContinuationSummary& before = action.owner_summary;
  if (result.committed) {
    // With a fallback, say 2 chosen and 1 done, the owner is gone, so no summary may come back and
    // the chosen victims are not compared. With 1 chosen and 2 done there is no fallback, and the
    // differing dispositions throw.
    const bool whole_instead = fell_back(result.disposition, action.disposition);
    if ((result.disposition != action.disposition && !whole_instead) ||
        (whole_instead ? after != nullptr : !q::covers(before, after, result.disposition, action.victims)))
      throw std::logic_error("private owner outcome differs from the selected target");
  }
  if (result.disposition == 1) {
    if (!result.committed || after != nullptr) throw std::logic_error("private eviction result is malformed");
    return;
  }
  if (!stays(result.disposition)) throw std::logic_error("private pressure action returned an invalid disposition");
  if (result.committed) {
    if (after == nullptr) throw std::logic_error("committed private pressure action has no final summary");
    return;
  }
  // An action that did not commit must leave the checkpoints as they were: none missing, and a
  // returned summary has to cover the old one with no victims allowed.
  if (q::count_missing(before, after, result.disposition) != 0 || (after != nullptr && !q::covers(before, after, 0, {})))
    throw std::logic_error("uncommitted private pressure action changed checkpoints");
}

void ResourceManager::adopt_shared_action(const PressureActionChoice& action, bool published,
                                          const SharedOwnerResult& result) const {
  if (action.key.slot >= shared_slots_) throw std::logic_error("shared action result has an invalid slot");
  const SharedPublicationRecord& owner = shared_publications_[action.key.slot];
  if (action.key.kind != 1 || owner.state != OwnerState::Held || owner.serial != action.key.serial ||
      owner.generation != action.key.generation || !owner.published)
    throw std::logic_error("shared action owner changed before adoption");
  if (result.summary && !is_committed_shared_action(*result.summary))
    throw std::logic_error("shared action returned an invalid final summary");
  if (published && !result.committed) throw std::logic_error("selected shared pressure action was not committed");
  const q::CheckpointKey& key = owner.checkpoint.key;
  const bool keeps_key = result.summary && result.summary->key == key;
  if (result.committed) {
    const bool whole_instead = fell_back(result.disposition, action.disposition);
    const bool named = action.victims.size() == 1 && action.victims[0] == key;
    // A publication holds a single checkpoint, so an eviction either names exactly its key as
    // victim or is a fallback; a kept owner has no victims and a summary with the same key.
    const bool as_chosen = result.disposition == 1 ? !result.summary && (named || whole_instead)
                                                   : action.victims.empty() && keeps_key;
    if ((result.disposition != action.disposition && !whole_instead) || !as_chosen)
      throw std::logic_error("shared owner outcome differs from the selected target");
  }
  if (result.disposition == 1) {
    if (!result.committed || result.summary) throw std::logic_error("shared eviction result is malformed");
    return;
  }
  if (!stays(result.disposition)) throw std::logic_error("shared pressure action returned an invalid disposition");
  if (result.committed && !result.summary)
    throw std::logic_error("committed shared pressure action has no final summary");
  // Without a commit the summary may be absent; one that is present must carry the owner's key.
  if (!result.committed && result.summary && !keeps_key)
    throw std::logic_error("uncommitted shared pressure action changed checkpoint identity");
}

void ResourceManager::retire_owner_slot(const PressureActionChoice& action, const PressureOwnerResult& result) {
  PrivateOwnerRecord& record = private_owners_[action.key.slot];
  const q::ContinuationSummary* after = result.final_summary ? &*result.final_summary : nullptr;
  // Counted against the summary stored in the action, before the record is reset.
  const std::uint32_t lost = q::count_missing(action.owner_summary, after, result.disposition);
  if (result.disposition == 1) {
    clear_activation(action.key.serial);
    reset_owner_slot(record);
    statistics_.private_owners_evicted = saturating_add(statistics_.private_owners_evicted, 1);
    statistics_.checkpoints_dropped = saturating_add(statistics_.checkpoints_dropped, lost);
    return;
  }
  if (result.committed) {
    // The new generation makes keys taken before the action stale, so the session is given the
    // same number to stay in step with the record.
    record.generation = next_generation(record.generation);
    update_session_generation(action.key.serial, action.key.slot, record.generation);
    statistics_.private_owners_degraded = saturating_add(statistics_.private_owners_degraded, 1);
    statistics_.checkpoints_dropped = saturating_add(statistics_.checkpoints_dropped, lost);
  }
  // An uncommitted action arrives here with the generation unchanged, so earlier keys still match
  // the record.
  record.state = OwnerState::Live;
}

void ResourceManager::open_owner_slot(const PressureActionChoice& action, const SharedOwnerResult& result) {
  SharedPublicationRecord& record = shared_publications_[action.key.slot];
  if (result.disposition == 1) {
    clear_owner_slot(record);
    statistics_.shared_owners_evicted = saturating_add(statistics_.shared_owners_evicted, 1);
    statistics_.checkpoints_dropped = saturating_add(statistics_.checkpoints_dropped, 1);
    return;
  }
  if (result.committed) {
    // The dereference relies on adopt_shared_action, which refuses a committed result that keeps
    // its owner but has no summary.
    record.checkpoint = *result.summary;
    record.generation = next_generation(record.generation);
    statistics_.shared_owners_degraded = saturating_add(statistics_.shared_owners_degraded, 1);
  }
  record.state = OwnerState::Live;
}

}  // namespace drelix::runtime
