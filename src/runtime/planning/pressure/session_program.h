// What a pressure planning session asks of the side that owns the cached
// state (the Program, or a summary of it): the owners that are still live,
// each candidate's source and its own assessment, the possible actions on
// one owner (its maximal outcome, the successors of a current action), the
// shortfall of a sum of actions, and the composition, validation and sealing
// of a chosen set of actions. The session only combines these answers
// (planning_session.h); every rule of what an action frees or costs lives
// behind this interface. Scheduler thread; implementations need no locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"
#include "runtime/planning/cost_model.h"

namespace drelix::runtime {

// One possible action on one owner. `action` is the owner side's own name
// for it (which record acts, and how); two options are equal when every
// field is.
struct PressureOwnerTarget {
  models::qwen3_5::ContextResources released;
  models::qwen3_5::ContextResources required;
  std::uint32_t state_actions = 0;
  std::uint32_t main_kv_actions = 0;
  std::uint32_t backend_kv_actions = 0;
  std::uint32_t dropped_checkpoints = 0;
  // The checkpoints it drops (a whole eviction lists every checkpoint).
  std::vector<models::qwen3_5::CheckpointKey> dropped_keys;
  std::array<models::qwen3_5::TransferWork, 3> transfers{};  // d2h, h2d, d2d
  std::uint8_t evicts_whole_owner = 0;
  std::uint32_t action = 0;
  // What a capture's victim row of this action holds: the disposition of
  // the owner's KV (1: released whole) and its StateImage action codes.
  std::uint8_t disposition = 1;
  std::vector<std::uint8_t> state_codes;
  // With a KV move: the most Main KV pages and the most Backend KV pages it
  // moves; with a release of Host copies: the Main pages' worth of Host
  // bytes it releases.
  std::uint32_t kv_pages = UINT32_MAX;
  std::uint32_t backend_kv_pages = UINT32_MAX;
  // With a KV move: the Host KV bytes of Host copies it releases first.
  std::uint64_t kv_host_bytes = 0;
  // Its name among the owner's options (PressureOwner::owner_key).
  std::uint64_t owner_key = 0;

  bool operator==(const PressureOwnerTarget& other) const noexcept;
};

// Actions + page actions + 1 for a whole eviction + dropped checkpoints,
// saturated at 2^32 - 1.
std::uint32_t option_action_count(const PressureOwnerTarget& option) noexcept;

struct SessionOwnerId {
  std::uint32_t id = 0;
  std::uint8_t shared = 0;
  bool operator==(const SessionOwnerId&) const = default;
};

// One acting owner of a target and the option chosen for it.
struct ActingOwner {
  SessionOwnerId owner;
  const PressureOwnerTarget* option = nullptr;
};

// A candidate's own assessment, before any pressure.
struct SessionCandidateView {
  bool blocked = false;  // outcome 1: it does not fit as it is
  models::qwen3_5::ContextResources shortfall;
  std::uint64_t lacking_host_kv_bytes = 0;
  MaterializationCostInput cost_input;
  std::uint64_t fingerprint = 0;
  std::uint8_t reuse_path = 0;
};

// One owner of a target with the option selected for it (none: no action
// on it).
struct OwnerSelection {
  SessionOwnerId owner;
  const PressureOwnerTarget* option = nullptr;
};

// One checkpoint of an owner as it would be after a target's actions: its
// run of recovery alternatives in the arenas (the first rebuilds it from the
// root) and whether it survives the actions at all.
struct RecoveryImpactRecord {
  SessionOwnerId owner;
  models::qwen3_5::CheckpointKey key;
  std::uint64_t first = 0;  // into RecoveryArenas::alternatives
  std::uint64_t count = 0;
  std::uint8_t survives = 1;
};

// The session's recovery arenas, filled by the owner side's assessment of
// one target. Reserved when the session starts; the session checks what an
// assessment appended against the reservation.
struct RecoveryArenas {
  std::vector<models::qwen3_5::RecoveryAlternative> alternatives;
  std::vector<RecoveryImpactRecord> impacts;
  std::uint64_t work = 0;  // pages, restores and checkpoints the assessment examined

  void clear() noexcept {
    alternatives.clear();
    impacts.clear();
    work = 0;
  }
};

// The candidate with a set of owner actions composed in.
struct SessionComposition {
  bool composed = false;  // false: the composition failed (no plan)
  bool fits = false;      // its requirement fits the free resources
  models::qwen3_5::ContextResources shortfall;
  std::uint64_t lacking_host_kv_bytes = 0;
  MaterializationCostInput cost_input;
};

class PressureSessionProgram {
 public:
  virtual ~PressureSessionProgram() = default;

  // Changes whenever the owner side changes; a session is bound to one.
  virtual std::uint64_t epoch() const = 0;
  // An open context transaction or pending batch bars a session.
  virtual bool busy() const = 0;
  virtual bool owner_live(SessionOwnerId owner) const = 0;
  // Whether the candidate's assessment was made under `epoch`.
  virtual bool candidate_current(std::uint32_t candidate, std::uint64_t epoch) const = 0;
  virtual std::optional<SessionOwnerId> candidate_source(std::uint32_t candidate) const = 0;
  // False when the candidate's source can no longer be protected.
  virtual bool source_protected(std::uint32_t candidate) const = 0;
  virtual SessionCandidateView candidate_view(std::uint32_t candidate) const = 0;

  // The action that evicts the whole owner, if it has one.
  virtual std::optional<PressureOwnerTarget> maximal_outcome(SessionOwnerId owner) const = 0;
  // Appends the actions that may replace `current` (none: no action) on the
  // owner, given the shortfall of `candidate` still to cover (no action
  // takes what the candidate reuses from its source).
  virtual void successor_outcomes(std::uint32_t candidate, SessionOwnerId owner,
                                  const models::qwen3_5::ContextResources& basis,
                                  const PressureOwnerTarget* current,
                                  std::vector<PressureOwnerTarget>& out) const = 0;

  // What the candidate still lacks beyond capacity when the owners release
  // `released` and their actions need `required`, saturating at 0.
  virtual models::qwen3_5::ContextResources shortfall(
      std::uint32_t candidate, const models::qwen3_5::ContextResources& released,
      const models::qwen3_5::ContextResources& required) const = 0;
  virtual models::qwen3_5::ContextResources capacity() const = 0;

  // What every owner could still recover once the target's actions ran:
  // `owners` lists all session owners in session order, each with its
  // selected option or none. Appends to `out` (cleared by the caller) one
  // record per checkpoint the side lists. False when the target cannot be
  // assessed (a stale candidate or owner, actions that disagree). A side
  // that cannot tell lists nothing and answers true.
  virtual bool assess_recovery(std::uint32_t /*candidate*/, std::span<const OwnerSelection> /*owners*/,
                               RecoveryArenas& /*out*/) const {
    return true;
  }
  virtual SessionComposition compose(std::uint32_t candidate, std::span<const ActingOwner> acting) const = 0;
  // The final check of a composed plan before it is sealed.
  virtual bool validate(std::uint32_t candidate, std::span<const ActingOwner> acting) const = 0;
  // The prefill work of the candidate's materialization composed with
  // `acting` when it also captures shared prefixes at `positions` (sorted
  // marker positions); none for a candidate that is no materialization.
  virtual std::optional<models::qwen3_5::PrefillWork> project_shared_capture(
      std::uint32_t /*candidate*/, std::span<const ActingOwner> /*acting*/,
      std::span<const std::uint32_t> /*positions*/) const {
    return std::nullopt;
  }
};

}  // namespace drelix::runtime
