// PressurePlanningSession: the workspace of one pressure search. It holds
// the admission candidates, the owners that may give up state for them,
// each candidate's victim domain (every owner but its own source) with the
// options found so far for each victim, and a bounded arena of targets (one
// choice per victim, 0 = no action, k = the victim's k-th option; option 1
// is always the maximal outcome that evicts the whole owner), indexed by a
// hash of (candidate, choices). It assesses targets (run), estimates them
// without composing a plan (guidance), grows them greedily (construction
// cursors) or by every single-owner change in a window of victims
// (expansion), and seals a chosen assessment. All storage is reserved at
// start from the candidate and owner counts; every limit is an exception
// with its own message, and a search never grows a container past its
// reservation.
//
// Who calls it: the materialization pressure search (pressure_search.h),
// and capture planning for a single capture candidate (ID 0). What it asks
// of the owner side is PressureSessionProgram (session_program.h); the
// session is bound to the owner side's epoch at start and every operation
// refuses once it moved. A session must not outlive its owner side, and at
// most one session is open per owner side (the caller keeps that rule).
// Scheduler thread only; nothing is locked.
//
// Usage, for one search:
//   PressurePlanningSession s(program, {0, 1}, private_ids, shared_ids);
//   PressureTargetRef t = s.maximal_target(0);
//   PressureAssessment a = s.run(t);            // at most two alive at once
//   ConstructionLease l = s.begin_construction(s.candidate_index(0), false);
//   ConstructionAnswer o = s.next_construction_option(l);   // ... decide, finish
//   PressureExpansion x = s.expand_target(t, 8);
//   CommittedExpansion c = s.commit_prepared_target(x);
//   std::optional<SealedPressurePlan> plan = s.seal_as_materialization(std::move(a));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/planning/pressure/session_program.h"

namespace drelix::runtime {

class PressurePlanningSession;

inline constexpr std::uint32_t kSessionSearchTargets = 4097;  // beyond the candidates' identity targets
inline constexpr std::uint32_t kConstructionCursors = 4;
inline constexpr std::uint32_t kUnboundedOwnerLimit = 0xFFFFFFFFu;

struct PressureTargetRef {
  const PressurePlanningSession* session = nullptr;
  std::uint32_t session_generation = 0;
  std::uint32_t ordinal = 0;
};

// 0 fits the free resources; 1 composed but blocked; 2 no plan.
enum class PressureOutcomeKind : std::uint8_t { Fits = 0, Blocked = 1, NoPlan = 2 };

struct OwnerActionSummary {
  std::uint32_t owner_id = 0;
  std::uint8_t shared = 0;
  std::uint8_t evicts_whole_owner = 0;
  std::uint32_t action_count = 0;
  std::uint32_t dropped_checkpoints = 0;
  std::uint32_t action = 0;  // the chosen option's action
};

// A checkpoint an acting option drops; `kept` is always 0 here.
struct DroppedCheckpointRecord {
  std::uint32_t owner_id = 0;
  std::uint8_t shared = 0;
  models::qwen3_5::CheckpointKey key;
  std::uint8_t kept = 0;
};

// What resuming an acting owner copies back, estimated from its option:
// the Host-to-Device work is what the option copies Device to Host.
struct RestoreWorkRecord {
  std::uint32_t owner_id = 0;
  std::uint8_t shared = 0;
  std::array<models::qwen3_5::TransferWork, 3> work{};  // d2h, h2d, d2d
};

// One checkpoint of an acting owner after the target's actions: its run of
// recovery alternatives in the assessment and whether it survives.
struct RecoveryWorkEntry {
  std::uint32_t owner_id = 0;
  std::uint8_t shared = 0;
  models::qwen3_5::CheckpointKey key;
  std::uint64_t first = 0;  // into PressureAssessment::alternatives
  std::uint64_t count = 0;
  std::uint8_t survives = 1;
};

// The lease of one of the session's two result slots: given back when
// destroyed. Move-only.
class ResultSlotLease {
 public:
  ResultSlotLease() = default;
  ResultSlotLease(PressurePlanningSession* session, std::uint32_t slot, std::uint32_t token) noexcept
      : session_(session), slot_(slot), token_(token) {}
  ResultSlotLease(ResultSlotLease&& other) noexcept { *this = std::move(other); }
  ResultSlotLease& operator=(ResultSlotLease&& other) noexcept;
  ResultSlotLease(const ResultSlotLease&) = delete;
  ResultSlotLease& operator=(const ResultSlotLease&) = delete;
  ~ResultSlotLease() { release(); }

  void release() noexcept;
  const PressurePlanningSession* session() const noexcept { return session_; }

 private:
  PressurePlanningSession* session_ = nullptr;
  std::uint32_t slot_ = 0;
  std::uint32_t token_ = 0;
};

// The result of one run. Move-only; holds one of the session's two result
// slots until destroyed or sealed.
struct PressureAssessment {
  PressureTargetRef target;
  PressureOutcomeKind kind = PressureOutcomeKind::NoPlan;
  std::uint8_t reuse_path = 0;
  MaterializationCostInput cost_input;
  std::vector<OwnerActionSummary> actions;  // one per acting owner, in victim order
  // Each acting owner's checkpoints after the actions, as the owner side
  // assessed them, and their recovery alternatives.
  std::vector<RecoveryWorkEntry> recovery_work;
  std::vector<models::qwen3_5::RecoveryAlternative> alternatives;
  std::uint32_t candidate_id = 0;
  std::uint32_t candidate_index = 0;
  std::uint32_t total_actions = 0;
  std::uint32_t total_dropped_checkpoints = 0;
  std::uint64_t work_units = 0;
  std::uint64_t fingerprint = 0;
  std::uint8_t expandable = 0;
  std::uint8_t maximal_mark = 0;
  bool has_plan = false;  // only a kind-0 assessment carries a plan
  ResultSlotLease slot;

  // The run of alternatives of one of its recovery work entries.
  std::span<const models::qwen3_5::RecoveryAlternative> alternatives_of(const RecoveryWorkEntry& entry) const;
};

// A sealed choice: the candidate and the actions its plan composes in.
// One acting owner of a sealed target and the option chosen for it.
struct SealedOwnerAction {
  SessionOwnerId owner;
  PressureOwnerTarget option;
};

struct SealedPressurePlan {
  std::uint32_t candidate_id = 0;
  std::uint32_t candidate_index = 0;
  std::vector<OwnerActionSummary> actions;
  std::vector<SealedOwnerAction> acting;  // in victim-domain order
};

struct GuidanceEvaluation {
  std::uint32_t short_classes = 0;
  std::uint32_t steps = 0;                 // 0xFFFFFFFF: a short class no owner reduces
  std::uint64_t normalized_shortfall = 0;  // 2^20 per whole capacity of a class
  std::uint8_t inexact = 0;
  MaterializationCostInput cost_input;
  std::span<const OwnerActionSummary> actions;  // valid until the next evaluation
  std::uint32_t candidate_id = 0;
  std::uint32_t target_ordinal = 0;  // 0 for a construction option
  std::uint32_t total_actions = 0;
  std::uint32_t total_dropped_checkpoints = 0;
  std::uint8_t reuse_path = 0;
  std::uint8_t simple = 1;
  models::qwen3_5::ContextResources shortfall;
  // Valid until the next evaluation, like `actions`.
  std::span<const DroppedCheckpointRecord> dropped;
  std::span<const RestoreWorkRecord> restore_work;
};

struct ConstructionLease {
  PressurePlanningSession* session = nullptr;
  std::uint32_t cursor = 0;
  std::uint32_t token = 0;
};
struct ConstructionOptionRef {
  std::uint32_t token = 0;
  std::uint32_t generation = 0;
  std::uint32_t index = 0;
};
struct ConstructionAnswer {
  GuidanceEvaluation evaluation;
  bool present = false;
  ConstructionOptionRef option;
  bool done = false;
};

struct PressureExpansion {
  const PressurePlanningSession* session = nullptr;
  std::uint32_t session_generation = 0;
  std::uint32_t expansion_generation = 0;
  std::uint32_t parent = 0;
  std::uint32_t successors = 0;
};
struct CommittedExpansion {
  std::span<const PressureTargetRef> targets;  // valid until the next expansion
  std::uint32_t new_targets = 0;
  bool exhausted = false;
};

class PressurePlanningSession {
 public:
  // Start. std::logic_error "pressure planning session cannot start in the
  // current state" (no candidate, the owner side busy), "pressure planning
  // candidate ID is duplicated", "pressure planning private owner is stale"
  // / "... shared owner is stale", "pressure planning owner ID is
  // duplicated", "pressure planning candidate is stale"; std::overflow_error
  // for arena sizes that overflow.
  PressurePlanningSession(PressureSessionProgram& program, std::span<const std::uint32_t> candidate_ids,
                          std::span<const std::uint32_t> private_owner_ids,
                          std::span<const std::uint32_t> shared_owner_ids,
                          std::uint32_t long_anchor_slots = 0);
  PressurePlanningSession(const PressurePlanningSession&) = delete;
  PressurePlanningSession& operator=(const PressurePlanningSession&) = delete;
  // Ends the process when an assessment still holds a result slot.
  ~PressurePlanningSession();

  std::uint32_t generation() const noexcept { return generation_; }
  std::uint32_t target_count() const noexcept { return static_cast<std::uint32_t>(targets_.size()); }
  std::uint32_t target_capacity() const noexcept { return capacity_; }
  std::uint32_t victim_count(std::uint32_t candidate_index) const;
  // The victim's owner and its chosen option in a target (none for 0).
  std::span<const std::uint16_t> choices(PressureTargetRef target) const;
  SessionOwnerId victim_owner(std::uint32_t candidate_index, std::uint32_t position) const;
  const PressureOwnerTarget* victim_option(std::uint32_t candidate_index, std::uint32_t position,
                                           std::uint16_t choice) const;
  std::uint32_t candidate_of(PressureTargetRef target) const;

  // std::invalid_argument "pressure target candidate does not belong to
  // this session".
  PressureTargetRef candidate_index(std::uint32_t candidate_id) const;
  PressureTargetRef base_target(std::uint32_t candidate_id);
  PressureTargetRef maximal_target(std::uint32_t candidate_id);
  // Adds (or finds) a target; std::length_error "pressure target arena is
  // full" for a new one past the capacity.
  std::uint32_t add_target(std::uint32_t candidate, std::span<const std::uint16_t> choices, bool maximal);
  std::optional<std::uint32_t> find_target(std::uint32_t candidate,
                                           std::span<const std::uint16_t> choices) const;

  PressureAssessment run(PressureTargetRef target);
  GuidanceEvaluation apply_guidance(PressureTargetRef target);

  ConstructionLease begin_construction(PressureTargetRef parent, bool relaxing);
  ConstructionAnswer next_construction_option(const ConstructionLease& lease);
  void decide_construction_owner(const ConstructionLease& lease, ConstructionOptionRef option);
  std::optional<PressureTargetRef> finish_construction(const ConstructionLease& lease);
  void release_construction_lease(ConstructionLease& lease) noexcept;

  PressureExpansion expand_target(PressureTargetRef parent, std::uint32_t owner_limit);
  CommittedExpansion commit_prepared_target(PressureExpansion& expansion);
  void release_expansion(PressureExpansion& expansion) noexcept;

  // Nothing when the plan lacks Host KV bytes or the owner side refuses
  // it; std::logic_error "pressure assessment is not sealable as
  // materialization" for an assessment without a plan.
  std::optional<SealedPressurePlan> seal_as_materialization(PressureAssessment assessment);
  // The same for a capture candidate, without the owner side's final
  // validation: the plan when its requirement fits the free resources;
  // std::logic_error "pressure assessment is not sealable as capture".
  std::optional<SealedPressurePlan> seal_as_capture(PressureAssessment assessment);
  // The owner side's prefill work for the assessed materialization when it
  // also captures shared prefixes at `positions`; the assessment stays
  // intact. std::logic_error "shared capture cost requires a feasible
  // assessed materialization" for an assessment seal_as_materialization
  // would refuse, or a candidate that is no materialization.
  models::qwen3_5::PrefillWork shared_capture_cost(const PressureAssessment& assessment,
                                                   std::span<const std::uint32_t> positions);

 private:
  friend class ResultSlotLease;
  struct Victim {
    std::uint32_t owner = 0;  // index into owners_
    std::vector<PressureOwnerTarget> options;
    std::uint16_t maximal = 0;
  };
  struct Candidate {
    std::uint32_t id = 0;
    std::vector<Victim> victims;
    bool prepared = false;
  };
  struct Target {
    std::uint32_t candidate = 0;
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
    models::qwen3_5::ContextResources shortfall;
    std::uint8_t assessed = 0;
    std::uint32_t next_expansion = 0;
    std::uint8_t maximal = 0;
  };
  struct ConstructionOption {
    std::uint32_t position = 0;
    PressureOwnerTarget option;
    bool none = false;
  };
  struct Cursor {
    std::vector<std::uint16_t> choices;
    std::vector<ConstructionOption> options;
    std::uint64_t position = 0;
    std::uint64_t next_option = 0;
    std::uint32_t candidate = 0;
    std::uint32_t token = 0;
    std::uint32_t generation = 0;
    models::qwen3_5::ContextResources basis;
    bool relaxing = false;
    bool leased = false;
  };
  struct PendingOption {
    std::uint32_t candidate = 0;
    std::uint32_t position = 0;
    std::uint16_t index = 0;
    PressureOwnerTarget option;
  };
  struct ResultSlot {
    std::uint32_t token = 1;
    bool leased = false;
  };
  struct Sums {
    models::qwen3_5::ContextResources released;
    models::qwen3_5::ContextResources required;
  };

  // session_targets.cc
  std::uint64_t hash_of(std::uint32_t candidate, std::span<const std::uint16_t> choices) const noexcept;
  std::span<const std::uint16_t> span_of(const Target& target) const;
  void index_target(std::uint32_t ordinal);
  void prepare_candidate(std::uint32_t candidate);
  std::uint32_t resolve(std::uint32_t candidate_id) const;
  void check_current(PressureTargetRef target, const char* message) const;
  void check_epoch(const char* message) const;
  const Victim& victim_at(std::uint32_t candidate, std::uint32_t position) const;
  PressureTargetRef ref(std::uint32_t ordinal) const noexcept { return {this, generation_, ordinal}; }

  // session_guidance.cc
  Sums guidance_sums(std::uint32_t candidate, std::span<const std::uint16_t> choices,
                     std::optional<std::uint32_t> override_position,
                     const PressureOwnerTarget* override_option) const;
  models::qwen3_5::ContextResources shortfall_of(std::uint32_t candidate, const Sums& sums) const;
  models::qwen3_5::ContextResources guidance_resources(std::uint32_t candidate,
                                                       std::span<const std::uint16_t> choices) const;
  GuidanceEvaluation evaluate_guidance(std::uint32_t candidate, std::span<const std::uint16_t> choices,
                                       std::optional<std::uint32_t> override_position,
                                       const PressureOwnerTarget* override_option, std::uint32_t ordinal);
  void owner_successors(std::uint32_t candidate, std::uint32_t position,
                        const models::qwen3_5::ContextResources& basis, const PressureOwnerTarget* current,
                        std::vector<PressureOwnerTarget>& out) const;

  // session_construction.cc
  Cursor& leased_cursor(const ConstructionLease& lease);
  void list_options(Cursor& cursor);

  // session_expansion.cc
  std::uint16_t successor_option_index(std::uint32_t candidate, std::uint32_t position,
                                       const PressureOwnerTarget& option);
  void record_successor(const Target& parent, std::uint32_t position, std::uint16_t choice);

  // session_run.cc
  // Reserves the recovery arenas for owners of at most `long_anchor_slots`
  // + 2 checkpoints each; std::overflow_error for sizes that overflow.
  void reserve_recovery(std::uint64_t long_anchor_slots, std::uint64_t private_owners,
                        std::uint64_t shared_owners);
  // Copies the arenas' records into the assessment after checking them
  // against the reservation and each other.
  void take_recovery(PressureAssessment& assessment) const;
  void release_slot(std::uint32_t slot, std::uint32_t token) noexcept;
  std::optional<SealedPressurePlan> seal(PressureAssessment assessment, bool validate, const char* message);
  // Checks that `assessment` is a current fitting assessment of this
  // session (else std::logic_error `message`) and lists its acting owners.
  const Target& acting_owners_of(const PressureAssessment& assessment, const char* message);

  PressureSessionProgram& program_;
  std::uint64_t epoch_ = 0;
  std::uint32_t generation_ = 0;
  std::uint32_t expansion_generation_ = 1;
  std::vector<SessionOwnerId> owners_;  // sorted by (ID, shared)
  std::vector<Candidate> candidates_;
  std::uint32_t capacity_ = 0;            // T
  std::uint64_t successor_capacity_ = 0;  // E
  std::vector<Target> targets_;
  std::vector<std::uint16_t> choice_arena_;
  std::uint64_t choice_capacity_ = 0;
  std::vector<std::uint32_t> hash_;
  std::vector<std::uint16_t> scratch_choices_;
  // Expansion scratch.
  std::vector<Target> prepared_;
  std::vector<PendingOption> pending_;
  std::vector<PressureTargetRef> committed_;
  std::vector<PressureOwnerTarget> successors_;
  std::uint32_t successor_count_ = 0;
  std::uint32_t window_end_ = 0;
  std::uint64_t arena_mark_ = 0;
  bool expansion_live_ = false;
  // Guidance and runner scratch.
  std::vector<OwnerActionSummary> summaries_;
  std::vector<DroppedCheckpointRecord> dropped_;
  std::vector<RestoreWorkRecord> restore_work_;
  std::vector<ActingOwner> acting_;
  // Runner scratch: every owner with its selected option, and the recovery
  // arenas the owner side's assessment fills, with their reservations.
  std::vector<OwnerSelection> all_owners_;
  RecoveryArenas recovery_;
  std::uint64_t impact_capacity_ = 0;
  std::uint64_t alternative_capacity_ = 0;
  std::array<Cursor, kConstructionCursors> cursors_;
  std::uint32_t lease_counter_ = 0;
  std::array<ResultSlot, 2> slots_;
};

}  // namespace drelix::runtime
