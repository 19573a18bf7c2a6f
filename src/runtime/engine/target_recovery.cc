/*
 * Tells the pressure search what it would take to recover from a whole set of chosen owner
 * actions. Binding copies the owner entries into one state object held by the hook. Each call then
 * sorts the selections into private and shared owners, numbers them as claims, has the Program
 * assess them together, and appends the records to the caller's arenas with claim ids turned back
 * into session owners. The working vectors are reused from call to call, so calls on one binding
 * must not overlap.
 */
#include "runtime/engine/target_recovery.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// What the hook keeps between calls: the owner entries as victims, the
// candidates, and the scratch and result sized once for every owner.
struct TargetRecovery {
  q::Program* program = nullptr;
  std::vector<const q::IdentityMaterializationAssessment*> candidates;
  std::vector<q::PressureVictim> victims;                    // per private owner entry
  std::vector<std::optional<q::SharedPrefixHandle>> shared;  // per owner entry
  // Per shared owner entry: 1 when it releases the publication whole; else
  // the copies back to the Device its lesser action adds to every way back
  // but the rebuild.
  std::vector<std::uint8_t> shared_release;
  std::vector<q::TransferWork> shared_restore;
  std::vector<std::uint32_t> lesser_claims;  // claim ids of shared lesser actions
  // The chosen entry of each lesser claim, parallel to lesser_claims; it finds the restore to add.
  std::vector<std::uint32_t> lesser_entries;
  q::PressureRecoveryScratch scratch;
  q::PressureRecoveryResult result;
  std::vector<q::PrivateRecoveryOwner> private_owners;
  std::vector<q::SharedRecoveryOwner> shared_owners;
  std::vector<SessionOwnerId> claims;  // the session owner of each claim id

  TargetRecovery(std::size_t owners, std::size_t checkpoints) : scratch(owners, 3 * owners, checkpoints) {}

  bool assess(std::uint32_t candidate, std::span<const OwnerSelection> owners, RecoveryArenas& out) {
    // Every refusal returns before `out` is first written, so a false result leaves the caller's
    // arenas as they were.
    if (candidate >= candidates.size()) return false;
    private_owners.clear();
    shared_owners.clear();
    claims.clear();
    for (const OwnerSelection& s : owners) {
      if (s.owner.shared != 0 || s.owner.id >= victims.size()) return false;
      if (shared[s.owner.id]) continue;
      // An option's action is itself an entry index. Owner 2 with action 5 is assessed from
      // victims[5], which must name the same continuation as victims[2]; without an option the
      // owner's own entry is passed with flag 0.
      const std::uint32_t entry = s.option != nullptr ? s.option->action : s.owner.id;
      if (entry >= victims.size() || victims[entry].owner != victims[s.owner.id].owner) return false;
      private_owners.push_back({victims[entry], static_cast<std::uint8_t>(s.option != nullptr ? 1 : 0)});
      // The size the search gave its KV action.
      if (s.option != nullptr && s.option->evicts_whole_owner == 0) private_owners.back().action.kv_pages = s.option->kv_pages;
      // A claim id is a position in this vector, so its order must stay that of private_owners
      // followed by shared_owners.
      claims.push_back(s.owner);
    }
    lesser_claims.clear();
    lesser_entries.clear();
    // Shared owners need a second pass because their claim ids follow all the private ones. The
    // first pass has already checked every owner id against the entry count.
    for (const OwnerSelection& s : owners) {
      if (!shared[s.owner.id]) continue;
      const std::uint32_t entry = s.option != nullptr ? s.option->action : s.owner.id;
      // An empty handle differs from a set one, so an action that names a private entry is refused
      // here too.
      if (entry >= shared.size() || shared[entry] != shared[s.owner.id]) return false;
      // A lesser action keeps the publication: assessed as kept, its
      // restore added below.
      const bool released = s.option != nullptr && shared_release[entry] != 0;
      if (s.option != nullptr && !released) {
        lesser_claims.push_back(static_cast<std::uint32_t>(claims.size()));
        lesser_entries.push_back(entry);
      }
      shared_owners.push_back({*shared[s.owner.id], static_cast<std::uint8_t>(released ? 1 : 0)});
      claims.push_back(s.owner);
    }
    if (!program->assess_pressure_recovery(*candidates[candidate], private_owners, shared_owners, scratch,
                                           result))
      return false;
    for (const q::PressureRecoveryImpact& i : result.impacts) {
      for (std::size_t k = 0; k < lesser_claims.size(); ++k) {
        if (lesser_claims[k] != i.claim_id) continue;
        const q::TransferWork& restore = shared_restore[lesser_entries[k]];
        // Alternative 0 of an impact is the rebuild, which needs no copy back, so the restore is
        // added from 1 on. With first 4 and count 3, alternatives 5 and 6 grow and 4 stays.
        for (std::uint32_t a = 1; a < i.count; ++a) {
          q::TransferWork& h2d = result.alternatives.at(i.first + a).h2d;
          h2d.bytes = saturating_add(h2d.bytes, restore.bytes);
          h2d.operations = saturating_add_u32(h2d.operations, restore.operations);
        }
      }
    }
    out.work = saturating_add(out.work, result.work);
    // Read before the insert: impacts count alternatives from the start of this result, while the
    // arena may already hold others. With 10 stored earlier, a first of 2 becomes 12.
    const std::uint64_t base = out.alternatives.size();
    out.alternatives.insert(out.alternatives.end(), result.alternatives.begin(), result.alternatives.end());
    for (const q::PressureRecoveryImpact& i : result.impacts) {
      if (i.claim_id >= claims.size()) throw std::logic_error("pressure recovery claim is unknown");
      out.impacts.push_back({claims[i.claim_id], i.key, base + i.first, i.count, i.survives});
    }
    return true;
  }
};

}  // namespace

void bind_target_recovery(PressureInputs& inputs, q::Program& program,
                          std::span<const q::IdentityMaterializationAssessment* const> candidates,
                          std::span<const CachedContinuationView> cached,
                          std::span<const SharedOwnerView> shared) {
  // assess finds a candidate by its position alone, so both lists must have the same length and
  // order.
  if (candidates.size() != inputs.problem.candidates.size())
    throw std::invalid_argument("pressure candidate assessments do not match the problem");
  const std::size_t entries = inputs.problem.owners.size();
  const std::size_t anchors = program.impl()->storage().config().long_anchor_capacity;
  auto state = std::make_shared<TargetRecovery>(entries, anchors + 2);
  state->program = &program;
  state->candidates.assign(candidates.begin(), candidates.end());
  state->victims.resize(entries);
  state->shared.resize(entries);
  state->shared_release.resize(entries, 0);
  state->shared_restore.resize(entries);
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::uint32_t cell = inputs.owner_cells.at(e);
    if (inputs.is_shared(e)) {
      // Besides naming the prefix, a set handle is what assess uses to tell a shared entry from a
      // private one.
      for (const SharedOwnerView& s : shared)
        if (s.slot == cell) state->shared[e] = s.handle;
      state->shared_release[e] = inputs.owner_dispositions.at(e) == kDispositionRelease ? 1 : 0;
      state->shared_restore[e] = inputs.problem.owners.at(e).restore;
      continue;
    }
    q::PressureVictim& v = state->victims[e];
    for (const CachedContinuationView& c : cached)
      if (c.cell == cell) v.owner = c.handle;
    v.disposition = inputs.owner_dispositions.at(e);
    v.state_actions = inputs.owner_state_actions.at(e);
    v.checkpoint_drops = inputs.owner_drops.at(e);
    // The entry's own size; assess overrides it in its copy when the chosen option keeps part of
    // the owner and brings its own page count.
    v.kv_pages = inputs.problem.owners.at(e).kv_pages;
  }
  // Copies of the hook share this one state, scratch included, and the last copy frees it.
  inputs.problem.assess_recovery = [state](std::uint32_t candidate, std::span<const OwnerSelection> owners,
                                           RecoveryArenas& out) {
    return state->assess(candidate, owners, out);
  };
}

}  // namespace drelix::runtime
