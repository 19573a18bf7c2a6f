// Materialization pressure search: for one admission, which candidate (the
// root that prefills from scratch, or a cached continuation it extends) to
// materialize, and which cached owners give up their state for it when
// memory is short. Every alternative is priced with the cost model (the
// materialization's own cost plus the checkpoint value lost in the victims)
// and ranked by the outcome orders of pressure_outcome.h. The search runs
// inside a PressurePlanningSession opened over the problem
// (planning_session.h, problem_session.h): a target chooses one action per
// owner (its whole eviction or one of its variants). It runs greedy
// construction lanes on the session's cursors (two comparison modes per
// candidate), a probe of each candidate's all-evicting target, a relaxing
// lane from the best answer, then drains the ledger's assessment and
// expansion queues best first, and seals the chosen target. It is bounded by a SearchBudget on an injected clock, 4096 new
// targets and a step limit, and always keeps the best admissible answer
// found so far (the incumbent). No answer means the request waits. Pure
// over the problem it is given; scheduler thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/context_resources.h"
#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/planning_session.h"
#include "runtime/planning/pressure/portfolio.h"
#include "runtime/planning/pressure/pressure_outcome.h"
#include "runtime/planning/pressure/search_budget.h"
#include "runtime/planning/pressure/search_ledger.h"
#include "runtime/planning/pressure/search_ledger.h"

namespace drelix::runtime {

// One checkpoint of an owner: its rebuild cost, what recovering it costs
// now, and the admissions of the demand window that asked for it.
struct OwnerCheckpoint {
  std::uint32_t demand_mask = 0;
  std::uint64_t value = 0;
  std::uint64_t current_cost = 0;
  std::uint64_t use_count = 0;
  std::uint64_t last_use = 0;
  models::qwen3_5::CheckpointKey key;  // names it in the planning records
  // The ways of bringing it back now, the first rebuilding it from the root.
  // A problem without an assessment of its own values its targets from
  // these: a checkpoint without any is refused once a target acts on it.
  std::vector<models::qwen3_5::RecoveryAlternative> alternatives;
};

// One checkpoint of an owner as the owner side assessed it after an action:
// its recovery alternatives then (the first rebuilds it from the root) and
// whether it survives the action.
struct CheckpointRecovery {
  models::qwen3_5::CheckpointKey key;
  std::vector<models::qwen3_5::RecoveryAlternative> alternatives;
  std::uint8_t survives = 1;
};

// A cached owner that may be evicted: what it gives back and what it is
// worth. Its pressure owner ID is its index in the problem's owner list.
//
// A variant is a lesser action on another owner (moving its KV to Host
// memory): it gives back part of what the owner holds, and its checkpoints'
// values are what recovering them costs afterwards. It is listed as an owner
// of its own naming the owner it acts on; evicting that owner whole
// supersedes it, and a variant of a candidate's source is never taken.
struct PressureOwner {
  models::qwen3_5::ContextResources released;
  // What taking the action needs beside the admission (a move to Host: the
  // Host KV bytes its copies take).
  models::qwen3_5::ContextResources required;
  std::uint8_t retention_kind = 0;
  std::uint8_t impact_mark = 0;
  bool supplies_destination = false;  // its slot can take the admitted request
  std::vector<OwnerCheckpoint> checkpoints;
  std::optional<std::uint32_t> variant_of;  // the owner a variant acts on
  // A variant's own actions: StateImage actions and KV page actions it
  // takes, the checkpoints it drops, what it copies Device to Host (empty:
  // its required Host KV bytes in one copy) and what resuming a checkpoint
  // it keeps then copies back Host to Device.
  std::uint32_t state_actions = 0;
  std::uint32_t kv_actions = 1;
  std::vector<models::qwen3_5::CheckpointKey> drops;
  models::qwen3_5::TransferWork copies;
  models::qwen3_5::TransferWork restore;
  // For a problem without `assess_recovery`: this entry's action (its
  // whole release, or the variant's action) on each checkpoint of the owner
  // it acts on, and the work that took. Empty: the checkpoints'
  // alternatives now, with `restore` on every way but the rebuild.
  std::vector<CheckpointRecovery> recovery;
  std::uint64_t recovery_work = 0;
  // What its checkpoint drops alone release (part of `released`).
  models::qwen3_5::ContextResources drop_released;
  // Its name among the owner's options: all ones for a whole private
  // owner, all ones less one for a whole shared one, else a fingerprint of
  // its actions (never 0 once set).
  std::uint64_t owner_key = 0;
  // With a KV move: the most Main KV pages it moves (all by default).
  std::uint32_t kv_pages = UINT32_MAX;
  // When the problem lists successors: the variants of the same owner that
  // extend this entry's action by one step, offered once it is chosen; for
  // a whole owner, the variants offered while no action is chosen.
  std::vector<std::uint32_t> successors;
};

struct PressureCandidate {
  std::uint32_t id = 0;
  std::uint8_t session_match = 0;
  MaterializationCostInput cost_input;
  std::uint32_t cached_tokens = 0;  // prompt tokens taken from the cache
  // What the assessment lacks beyond capacity, before any pressure, and what
  // it leaves free in the classes where it is not short: the owners' actions
  // may take what is free before they add to the shortfall.
  models::qwen3_5::ContextResources shortfall;
  models::qwen3_5::ContextResources headroom;
  bool blocked_otherwise = false;             // cannot start now for another reason
  bool has_destination = false;               // a publication slot without pressure
  std::optional<std::uint32_t> source_owner;  // never its own victim
  bool device_copy = false;
  std::uint64_t work_units = 1;
};

struct PressureProblem {
  std::vector<PressureCandidate> candidates;  // candidate order; 0 is the root
  std::vector<PressureOwner> owners;
  models::qwen3_5::ContextResources capacity;
  AdmissionClock clock;
  std::int64_t call_start = 0;
  const ContextCostModel* cost_model = nullptr;
  std::function<std::int64_t()> now;  // steady-clock ns; tests inject one
  // Work-only mode (tests): the search is bounded by this many steps alone
  // and never reads the clock (`now` may be empty), so its stop reason and
  // answer do not depend on timing. A pass weighs at most the owners and
  // candidates of owner_selection.h.
  std::optional<std::uint64_t> work_only_limit;
  // Whether the owners list their successors (PressureOwner::successors);
  // otherwise every variant of an owner is offered whatever is chosen.
  bool lists_successors = false;
  // The owner side's options sized to a shortfall the search meets: for
  // the lesser entry `entry` offered as a successor while `basis` is still
  // short, appends to `out` the same action with its KV action sized to
  // the goals of `basis` instead, priced as the entry is (its kv_pages the
  // pages it then takes, its owner_key naming those actions). Empty: the
  // entries' own sizes only.
  std::function<void(std::uint32_t entry, const models::qwen3_5::ContextResources& basis,
                     std::vector<PressureOwner>& out)>
      sized_options;
  // The prefill work of candidate `candidate`'s materialization when it
  // also captures shared prefixes at `positions` (sorted marker positions);
  // owner actions do not change it. Empty when the problem cannot tell:
  // then no shared-capture cost is given for it.
  std::function<models::qwen3_5::PrefillWork(std::uint32_t candidate, std::span<const std::uint32_t> positions)>
      shared_capture_work;
  // The owner side's recovery assessment of one target of candidate
  // `candidate`: every session owner (a problem owner ID) with the option
  // selected for it, whose `action` is the problem entry it takes (its
  // whole release or a variant), all assessed together into `out`. False
  // when the target cannot be assessed (a stale candidate, actions that
  // disagree). Empty: each acting entry's own records stand for it.
  std::function<bool(std::uint32_t candidate, std::span<const OwnerSelection> owners, RecoveryArenas& out)>
      assess_recovery;
  // What the owners of `entries` (problem entries, each an owner's whole
  // release) give back together beyond the sum of their entries'
  // `released`: what they share with one another and nothing else holds.
  // Called for two or more entries. Empty: owners share nothing.
  std::function<models::qwen3_5::ContextResources(std::span<const std::uint32_t> entries)> joint_release;
};

struct PressureSearchStatistics {
  std::uint64_t predicted_now_ns = 0;
  std::uint64_t predicted_future_loss_ns = 0;
  std::uint64_t predicted_total_ns = 0;
  std::uint32_t targets_evaluated = 0;
  std::uint64_t projection_work = 0;
  std::uint64_t planning_elapsed_ns = 0;
  std::uint64_t search_elapsed_ns = 0;
  SearchStopReason stop_reason = SearchStopReason::NoPressure;
  std::uint8_t budget_exhausted = 0;
  std::uint8_t selected_maximal_fallback = 0;
  std::uint64_t initial_predicted_total_ns = 0;
  std::optional<std::uint64_t> first_improvement_ns;  // from the search start
  std::uint32_t incumbent_improvements = 0;
  std::uint64_t search_work = 0;
  std::uint64_t search_granted_ns = 0;
  std::uint32_t search_renewals = 0;
  std::uint8_t search_discovery_used = 0;
  std::uint64_t search_overshoot_ns = 0;
  std::uint32_t selected_degradation_units = 0;  // total action count of the chosen plan
  SearchPhase search_stop_phase = SearchPhase::None;
  std::uint8_t search_boundary_limited = 0;
};

// What the chosen plan does to one checkpoint of an acting owner.
struct CheckpointVerdict {
  std::uint32_t owner = 0;  // the owner's index in the problem
  models::qwen3_5::CheckpointKey key;
  std::uint8_t kept = 1;  // 0: the action drops it
};

struct PressurePlan {
  std::uint32_t candidate_order = 0;
  std::vector<std::uint32_t> victims;  // owners evicted, ascending
  // Parallel to `victims`: the most Main KV pages each chosen action's KV
  // action takes (its entry's own, or the size the search chose for it).
  std::vector<std::uint32_t> victim_kv_pages;
  std::vector<CheckpointVerdict> checkpoint_verdicts;
  MaterializationOutcome outcome;
  PressureSearchStatistics measures;
};

// A search over a session that the caller's owner side answers (the
// Program's): the problem only values the targets (its candidates, and its
// owners without variants, owner u being session owner ID u whatever its
// kind), while the session builds every option, composes and validates.
struct PressureSessionHooks {
  // Opens the session once the search needs one, over the problem's
  // candidates `candidates` (problem indices, in session candidate order,
  // each under its problem ID) and owners `owners` (problem indices; the
  // k-th is session owner ID k). Called at most once; the session must
  // outlive the call to plan_materialization_pressure.
  std::function<PressurePlanningSession&(std::span<const std::uint32_t> candidates,
                                         std::span<const std::uint32_t> owners)>
      open;
  // Seals the chosen assessment; false when the owner side refuses it.
  std::function<bool(PressureAssessment assessment)> seal;
};

// The plan's candidate order and victims index the whole problem, also when
// the pass weighed only part of it (owner_selection.h).
// std::invalid_argument "materialization planning problem has no root
// candidate" / "materialization candidate IDs are invalid" (an ID repeated)
// / "pressure problem has no cost model or clock" (no clock outside
// work-only mode) / "pressure owner variant is invalid" (a variant of
// itself, of a variant or of a missing owner, or a successor that is no
// variant of the same owner).
std::optional<PressurePlan> plan_materialization_pressure(PressureSearchLedger& ledger,
                                                          const PressureProblem& problem);
// The same search over the hooks' session; the chosen target is sealed by
// `hooks.seal` (std::logic_error "selected pressure target could not be
// sealed" when it refuses). Victims are the acting owners in ascending
// order, their KV pages unknown here (all ones). std::invalid_argument
// "pressure owner variant is invalid" for a problem with variants.
std::optional<PressurePlan> plan_materialization_pressure(PressureSearchLedger& ledger,
                                                          const PressureProblem& problem,
                                                          const PressureSessionHooks& hooks);

// Building blocks, exposed for their tests.
namespace pressure_detail {

// A choice of evicted owners (bit per owner ID) for one candidate.
struct Target {
  std::uint32_t candidate = 0;
  std::vector<std::uint8_t> evicted;
};

// The six classes as u64 values, in the order lanes, StateImages, Main KV,
// Backend KV, Host StateImages, Host KV bytes.
std::array<std::uint64_t, 6> resource_fields(const models::qwen3_5::ContextResources& r) noexcept;

// Whether the target takes owner `u`'s action: evicted, and for a variant,
// its owner not evicted whole.
bool takes(const PressureProblem& problem, const Target& target, std::uint32_t u);
// Whether `u` is candidate `c`'s source or a variant of it.
bool acts_on_source(const PressureProblem& problem, std::uint32_t c, std::uint32_t u);
// The shortfall left after the owners' actions: per class, the candidate's
// shortfall and the actions' requirements less its headroom and what the
// actions release, saturating at 0.
models::qwen3_5::ContextResources remaining_shortfall(const PressureProblem& problem, const Target& target);
bool destination_available(const PressureProblem& problem, const Target& target);
bool admissible(const PressureProblem& problem, const Target& target);
MaterializationOutcome identity_outcome(const PressureProblem& problem, std::uint32_t candidate);
// The candidates as the search weighs them before any owner gives way:
// the admissible one (nothing short, a destination, not blocked otherwise)
// whose identity outcome ranks first (MaterializationOutcome::better_than:
// the lowest total cost, then fewer transfers and prefill, more cached
// tokens, the request's own session continuation, the earlier candidate),
// how many are admissible, and whether any needs the search (it is not
// admissible, or it copies its source Device to Device).
struct IdentityRanking {
  std::optional<std::uint32_t> best;
  std::uint32_t admissible = 0;
  bool needs_search = false;
};
IdentityRanking rank_identity_outcomes(const PressureProblem& problem);
// The outcome of an assessed target, its victims valued from the
// assessment's recovery records: a checkpoint costs the cheapest of its
// alternatives after the actions, or what it costs now when the
// assessment lists it not. std::logic_error "pressure target references an
// unknown logical owner", "pressure recovery impact is duplicated",
// "pressure recovery impact has no supported recipe" (a record without
// alternatives).
// `scratch` (may be null) holds the valuation's lists.
MaterializationOutcome materialization_outcome(const PressureProblem& problem,
                                               const PressureAssessment& assessment,
                                               OutcomeScratch* scratch = nullptr);
// The target priced, with the session's guidance for it and the missing
// destination counted as one more short class.
PressureOutcome pressure_outcome(const PressureProblem& problem, const Target& target, std::uint32_t ordinal,
                                 const GuidanceEvaluation& guidance, OutcomeScratch* scratch = nullptr);
// The same with the destination read from the acting owners: the
// candidate's own, or a whole eviction of an owner whose slot can take it.
bool destination_of(const PressureProblem& problem, std::uint32_t candidate,
                    std::span<const OwnerActionSummary> actions);
PressureOutcome pressure_outcome(const PressureProblem& problem, std::uint32_t candidate, std::uint32_t ordinal,
                                 const GuidanceEvaluation& guidance, OutcomeScratch* scratch = nullptr);

}  // namespace pressure_detail

}  // namespace drelix::runtime
