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

// One way of relieving pressure through one owner: its StateImage actions,
// its KV actions per plane and the checkpoints it drops, what carrying it
// out frees and needs (and the share of both that the drops account for),
// the copies it implies, how many of the owner's checkpoints it accounts
// for, and whether it evicts the owner whole and whether the owner is a
// shared publication. `owner_key` names it among the owner's options
// (-1 a whole private continuation, -2 a whole shared publication, else a
// fold of its actions). Two options are equal when every field is.
struct PressureOwnerTarget {
  std::uint64_t owner_key = 0;
  // Pressure State action codes (checkpoint_keys.h).
  std::vector<std::uint8_t> state_actions;
  std::vector<models::qwen3_5::PressureKvAction> main_kv_actions;
  std::vector<models::qwen3_5::PressureKvAction> backend_kv_actions;
  std::vector<models::qwen3_5::PressureCheckpointDrop> checkpoint_drops;
  models::qwen3_5::ContextResources drop_freed;
  models::qwen3_5::ContextResources drop_required;
  models::qwen3_5::ContextResources freed;
  models::qwen3_5::ContextResources required;
  std::vector<models::qwen3_5::ContextTransfer> transfers;
  std::uint32_t checkpoint_inventory = 0;
  std::uint8_t whole_owner = 0;
  std::uint8_t shared_owner = 0;
  // The owner side's own row of the option, which its context transaction
  // carries out: which of its records acts (`entry`), and how its KV is
  // treated (1: released whole; 0: moved to Host, at most `kv_pages` Main
  // and `backend_kv_pages` Backend pages, after releasing the Host copies
  // worth `kv_host_bytes`; 2: the Host copies of at most `kv_pages` Main
  // pages' worth of bytes released; 3: kept).
  struct Row {
    std::uint32_t entry = 0;
  std::uint8_t disposition = 1;
  std::uint32_t kv_pages = UINT32_MAX;
  std::uint32_t backend_kv_pages = UINT32_MAX;
  std::uint64_t kv_host_bytes = 0;
    bool operator==(const Row&) const = default;
  };
  Row row;

  bool operator==(const PressureOwnerTarget& other) const noexcept;
};

// State, Main and Backend KV actions + 1 for a whole eviction + dropped
// checkpoints (the checkpoint inventory), saturated at 2^32 - 1.
std::uint32_t option_action_count(const PressureOwnerTarget& option) noexcept;

// The option's transfers summed per direction (d2h, h2d, d2d), saturating;
// std::logic_error "materialization transfer direction is invalid" for a
// direction above 2.
std::array<models::qwen3_5::TransferWork, 3> option_transfer_work(const PressureOwnerTarget& option);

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
