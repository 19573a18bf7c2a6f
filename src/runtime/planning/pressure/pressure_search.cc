/*
 * Looks for the cheapest way to materialize one of several candidates, improving an incumbent
 * until the work, time, targets or queued steps run out. The entry points validate the problem,
 * cut a large one down to a weighed selection and run a Search over it. Search prices the identity
 * outcomes first, opens a planning session if more is worth trying, lets greedy lanes build
 * targets in construct(), and then works off the ledger's two queues in drain(). Both phases
 * assess targets through evaluate(), which replaces the incumbent, and answer() seals the
 * incumbent into a plan.
 */
#include "runtime/planning/pressure/pressure_search.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "runtime/planning/pressure/owner_selection.h"
#include "runtime/planning/pressure/planning_session.h"
#include "runtime/planning/pressure/problem_session.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

using pressure_detail::Target;

// Starting values of the running step averages, needed because the first step of each kind is
// priced before one has been timed.
constexpr std::uint64_t kConstructionAverageNs = 1'000;
constexpr std::uint64_t kAssessmentAverageNs = 20'000;
constexpr std::uint64_t kExpansionAverageNs = 20'000;
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kLaneTurn = 8;         // steps a lane takes per turn
constexpr std::uint32_t kExpansionWindow = 8;  // owners per expansion

std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }
std::uint64_t clipped(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The search over one planning session: its targets are the session's, its
// lanes hold the session's construction cursors, and its expansions are
// the session's. Without hooks the session runs over the problem itself;
// with them over the hooks' owner side, the problem only valuing targets.
class Search {
 public:
  // Ledger, problem, hooks and both spans are held by reference, pointer or view, so they must
  // outlive run().
  Search(PressureSearchLedger& ledger, const PressureProblem& problem, const PressureSessionHooks* hooks = nullptr,
         std::span<const std::uint32_t> candidates = {}, std::span<const std::uint32_t> owners = {})
      : ledger_(ledger),
        p_(problem),
        hooks_(hooks),
        hook_candidates_(candidates),
        hook_owners_(owners),
        n_(static_cast<std::uint32_t>(problem.candidates.size())),
        work_only_(problem.work_only_limit.has_value()) {
    // Without hooks, owners_ counts the owner side's IDs instead of the problem's owners. The
    // count scales the work limit and the estimated price of a lane's round.
    if (hooks_ == nullptr) owner_side_.emplace(problem);
    owners_ = static_cast<std::uint32_t>(owner_side_ ? owner_side_->owner_ids().size() : problem.owners.size());
  }

  std::optional<PressurePlan> run();

 private:
  struct Incumbent {
    std::uint32_t ordinal = 0;
    MaterializationOutcome outcome;
    // Set only for the fallback that run() assesses when no identity is admissible.
    bool maximal = false;
    std::optional<PressureAssessment> assessment;  // none for an identity incumbent
  };
  // A greedy construction lane over one leased construction cursor.
  struct Lane {
    std::optional<ConstructionLease> lease;
    std::uint32_t candidate = 0;
    bool violation_first = false;
    // Makes the lane assess each target it finishes even while classes are still short. Set when
    // the reference is inexact or when the lane goes on from a target already assessed.
    bool assess_every = false;
    bool refinement = false;  // relaxing: gives owner actions back
    // The outcome this round's options are measured against; `best` and `best_option` hold the
    // round's winner so far.
    PressureOutcome reference;
    std::optional<PressureOutcome> best;
    ConstructionOptionRef best_option;
    // Ordinals this lane has stood on. Meeting one again ends the lane, which keeps it from going
    // round in circles.
    std::vector<std::uint32_t> visited;
  };

  // Work-only mode never reads the clock: every step takes no time.
  std::int64_t now() const { return work_only_ ? 0 : p_.now(); }
  // Whether the step is refused for want of time or expected gain; records
  // why.
  bool refused_by_budget(std::uint64_t estimate, std::uint64_t full, std::uint64_t gain_basis, bool improves,
                         bool fresh) {
    // Work-only mode returns before try_spend(), so the budget is neither consulted nor changed
    // and just the work limit can refuse a step.
    if (work_only_ ||
        budget_.try_spend(now(), estimate, full, gain_basis, improves, stats_.search_work, fresh)) {
      return false;
    }
    stats_.stop_reason = budget_.verdict;
    // A refusal for any verdict other than TimeBudget does not count as an exhausted budget.
    stats_.budget_exhausted = budget_.verdict == SearchStopReason::TimeBudget ? 1 : 0;
    return true;
  }
  // With no incumbent the unbounded cost makes the expected gain of a step as large as it can be.
  std::uint64_t baseline() const { return incumbent_ ? incumbent_->outcome.total_cost_ns : kUnboundedCost; }
  std::uint64_t identity_critical(std::uint32_t c) const {
    return ledger_.identity_outcomes()[c].critical_cost_ns;
  }
  PressureTargetRef ref(std::uint32_t ordinal) const { return {session_, session_->generation(), ordinal}; }
  // The outcome of a guided choice vector, with the destination check.
  PressureOutcome lane_reference(std::uint32_t c, const GuidanceEvaluation& g) const {
    return pressure_detail::pressure_outcome(p_, c, g.target_ordinal, g, &ledger_.scratch());
  }
  // Does nothing for a lane without a lease, so callers need not test first.
  void release(Lane& lane) {
    if (lane.lease) session_->release_construction_lease(*lane.lease);
    lane.lease.reset();
  }

  // Admits one step; on refusal records why and whether everything stops.
  bool spend(SearchPhase phase, std::uint64_t estimate, std::uint64_t full, std::uint64_t gain_basis,
             bool improves, bool fresh);
  std::optional<ExpansionEntry> evaluate(std::uint32_t ordinal, std::uint32_t candidate);
  bool expand(const ExpansionEntry& entry);

  void start_lane(Lane& lane, std::uint32_t candidate, bool violation_first, bool refinement,
                  PressureTargetRef parent);
  // One step of a leased lane; false when the lane ended.
  bool lane_step(Lane& lane);
  bool finish_lane_target(Lane& lane, const PressureOutcome& step, bool fresh);
  void construct();
  void maximal_probe(const std::vector<std::uint32_t>& order);
  void drain();
  PressurePlan answer(std::int64_t at);

  PressureSearchLedger& ledger_;
  const PressureProblem& p_;
  const PressureSessionHooks* hooks_;
  std::span<const std::uint32_t> hook_candidates_;
  std::span<const std::uint32_t> hook_owners_;
  std::optional<ProblemSessionProgram> owner_side_;
  std::uint32_t n_;
  std::uint32_t owners_ = 0;
  bool work_only_;
  std::optional<PressurePlanningSession> own_session_;
  PressurePlanningSession* session_ = nullptr;
  std::uint32_t added_ = 0;  // targets the search created
  std::optional<Incumbent> incumbent_;
  std::vector<bool> needs_;
  std::vector<bool> admissible_;
  PressureSearchStatistics stats_;
  SearchBudget budget_;
  std::int64_t search_start_ = 0;
  std::uint64_t construction_average_ = kConstructionAverageNs;
  std::uint64_t assessment_average_ = kAssessmentAverageNs;
  std::uint64_t expansion_average_ = kExpansionAverageNs;
  std::uint64_t work_limit_ = 0;
  // Ends construct() and drain() alike, whereas a plain refusal costs just one lane or one queue
  // entry.
  bool stop_all_ = false;
};

// The work limit is tested before the budget, so a step refused for work never reaches
// try_spend(). Work is counted when the step is granted, not when it is finished.
bool Search::spend(SearchPhase phase, std::uint64_t estimate, std::uint64_t full, std::uint64_t gain_basis,
                   bool improves, bool fresh) {
  stats_.search_stop_phase = phase;
  bool granted = false;
  if (stats_.search_work >= work_limit_) {
    stats_.stop_reason = SearchStopReason::WorkBudget;
    stats_.budget_exhausted = 1;
  } else if (!refused_by_budget(estimate, full, gain_basis, improves, fresh)) {
    granted = true;
  }
  if (!granted) {
    // A step refused for too little gain leaves the flag false, so other lanes and entries may
    // still be tried. It becomes true once the work limit is reached or no time is left.
    stop_all_ = stats_.search_work >= work_limit_ || (!work_only_ && time_left(p_.clock, now()) == 0);
    return false;
  }
  // A grant wipes the reason of an earlier refusal, so the reason that remains at the end belongs
  // to the last refusal without progress after it.
  stats_.stop_reason = SearchStopReason::QueueExhausted;
  stats_.budget_exhausted = 0;
  ++stats_.search_work;
  return true;
}

// Runs the session's assessment of one target, makes it the incumbent if it is admissible and
// better, and queues it for expansion if it has successors to offer. The returned entry is a copy
// of the queued one, or none.
std::optional<ExpansionEntry> Search::evaluate(std::uint32_t ordinal, std::uint32_t c) {
  const std::int64_t start = now();
  PressureAssessment a = session_->run(ref(ordinal));
  if (a.candidate_index != c || a.candidate_id != p_.candidates[c].id || a.target.ordinal != ordinal)
    throw std::logic_error("pressure target changed admission candidate");
  ledger_.mark_target(ordinal, kTargetQueued | kTargetAssessed);
  ++stats_.targets_evaluated;
  stats_.projection_work = saturating_add(stats_.projection_work, a.work_units);
  const MaterializationOutcome outcome = pressure_detail::materialization_outcome(p_, a, &ledger_.scratch());
  // The assessment may be moved into the incumbent below, so the outcome and this flag are taken
  // from it beforehand.
  const bool expandable = a.expandable != 0;
  // Fitting is not enough: without a destination the target cannot become the incumbent, though it
  // may still be expanded.
  if (a.kind == PressureOutcomeKind::Fits && pressure_detail::destination_of(p_, c, a.actions)) {
    ledger_.mark_target(ordinal, kTargetAdmissible);
    admissible_[c] = true;
    if (!incumbent_ || outcome.better_than(incumbent_->outcome)) {
      // better_than() can also win on a later key field at equal total cost. The time is therefore
      // recorded once the total really falls below the initial prediction.
      if (!stats_.first_improvement_ns && outcome.total_cost_ns < stats_.initial_predicted_total_ns)
        stats_.first_improvement_ns = positive(now() - search_start_);
      ++stats_.incumbent_improvements;
      incumbent_.reset();  // gives its result slot back first
      incumbent_ = Incumbent{ordinal, outcome, false, std::move(a)};
    }
  }
  assessment_average_ = update_step_average(assessment_average_, start, now());
  if (!expandable) return std::nullopt;
  ledger_.mark_target(ordinal, kTargetExpandable);
  const ExpansionEntry entry = make_expansion_entry({session_->generation(), ordinal}, outcome);
  ledger_.push_expansion(entry);
  return entry;
}

// Generates one window of successors and queues the new ones for assessment. False means there was
// no room for them; a target already expanded counts as done.
bool Search::expand(const ExpansionEntry& entry) {
  const std::uint32_t ordinal = entry.target.target_ordinal;
  if (ledger_.test_target_bit(ordinal, kTargetExpanded)) return true;
  if (added_ >= kSearchTargets) return false;
  PressureExpansion x = session_->expand_target(ref(ordinal), kExpansionWindow);
  // The successors are counted against the remaining room before the commit creates them. The
  // earlier test leaves added_ below kSearchTargets, so the subtraction cannot wrap.
  if (x.successors > kSearchTargets - added_) {
    session_->release_expansion(x);
    return false;
  }
  const CommittedExpansion committed = session_->commit_prepared_target(x);
  added_ += committed.new_targets;
  // A target with owners left over goes back into the queue under the same key, so that a later
  // step can take its next window.
  if (committed.exhausted) {
    ledger_.mark_target(ordinal, kTargetExpanded);
  } else {
    ledger_.push_expansion(entry);
  }
  // Copied so that the loop does not read the commit's own list while it makes further calls into
  // the session.
  const std::vector<PressureTargetRef> targets(committed.targets.begin(), committed.targets.end());
  const std::uint32_t c = entry.candidate_order;
  for (const PressureTargetRef& t : targets) {
    const GuidanceEvaluation g = session_->apply_guidance(t);
    if (g.candidate_id != p_.candidates[c].id)
      throw std::logic_error("pressure guidance changed admission candidate");
    // A target that was queued before, for example by a lane, must not enter the frontier a second
    // time.
    if (ledger_.test_target_bit(t.ordinal, kTargetQueued)) continue;
    ledger_.mark_target(t.ordinal, kTargetQueued);
    PressureFrontierEntry frontier;
    frontier.target = {session_->generation(), t.ordinal};
    frontier.candidate_order = c;
    // A successor's bound is never below its parent's critical cost: an identity cost of 40 and a
    // parent at 55 give 55.
    frontier.cost_bound_ns = std::max(identity_critical(c), entry.critical_cost_ns);
    frontier.outcome = lane_reference(c, g);
    ledger_.push_frontier(frontier);
  }
  return true;
}

void Search::start_lane(Lane& lane, std::uint32_t candidate, bool violation_first, bool refinement,
                        PressureTargetRef parent) {
  // A lane slot is reused, so an earlier lease goes back before a new one is taken. best_option
  // may keep its old value because it is read only when `best` is set.
  release(lane);
  lane.candidate = candidate;
  lane.violation_first = violation_first;
  lane.refinement = refinement;
  lane.best.reset();
  lane.visited.clear();
  lane.reference = lane_reference(candidate, session_->apply_guidance(parent));
  lane.assess_every = lane.reference.inexact != 0;
  // The starting point counts as visited, so a round that leads back to it ends the lane.
  lane.visited.push_back(lane.reference.target_ordinal);
  lane.lease = session_->begin_construction(parent, refinement);
}

// Takes one option from the cursor and keeps it if it beats the round's best. When the cursor has
// no more, the best option is committed through finish_lane_target().
bool Search::lane_step(Lane& lane) {
  const std::uint32_t c = lane.candidate;
  // This is a reference into the lane, not a copy, so it follows an assignment to `best` and must
  // not be read after `best` is reset.
  const PressureOutcome& s = lane.best ? *lane.best : lane.reference;
  const bool improves = s.short_classes == 0 && s.feasible != 0;
  // Only a feasible outcome without short classes vouches for its own total cost. Otherwise the
  // candidate's identity critical cost is used to estimate the gain.
  const std::uint64_t cost = improves ? s.total_cost_ns : identity_critical(c);
  // The full price is that of carrying the lane through: owners times steps times the construction
  // average, plus one assessment. With 10 owners, two steps taken and the starting averages it is
  // 10 * 3 * 1,000 + 20,000 = 50,000 ns. The step factor is capped at 64.
  const std::uint64_t steps = std::min<std::uint64_t>(std::uint64_t{s.steps} + 1, 64);
  const std::uint64_t full = saturating_add(
      saturating_mul(saturating_mul(std::max<std::uint64_t>(owners_, 1), steps), construction_average_),
      assessment_average_);
  const SearchPhase phase = lane.refinement ? SearchPhase::Refinement : SearchPhase::Construction;
  const bool fresh = !admissible_[c];
  if (!spend(phase, construction_average_, full, clipped(baseline(), cost), improves, fresh)) {
    release(lane);
    return false;
  }
  const std::int64_t start = now();
  const ConstructionAnswer answer = session_->next_construction_option(*lane.lease);
  construction_average_ = update_step_average(construction_average_, start, now());
  if (answer.present) {
    const PressureOutcome o = lane_reference(c, answer.evaluation);
    // A refining lane passes `plain`, so its options are ranked by key alone and the shortfall
    // rules do not apply.
    if (compare_pressure_outcomes(lane.reference, lane.best, o, lane.violation_first, lane.refinement)) {
      lane.best = o;
      lane.best_option = answer.option;
    }
    return true;
  }
  if (!answer.done) return true;  // the next owner's options were listed
  // The first option offered in a round is always taken, so an empty `best` here means that the
  // cursor offered none.
  if (!lane.best || added_ >= kSearchTargets) {
    release(lane);
    return false;
  }
  return finish_lane_target(lane, s, fresh);
}

// Turns the round's winner into a session target and makes its outcome the next reference. True
// means the lane still holds a lease and can go on.
bool Search::finish_lane_target(Lane& lane, const PressureOutcome& step, bool fresh) {
  const std::uint32_t c = lane.candidate;
  // Computed first because `step` refers to the lane's `best`, which is reset further down.
  const std::uint64_t step_cost =
      step.short_classes == 0 && step.feasible != 0 ? step.total_cost_ns : identity_critical(c);
  session_->decide_construction_owner(*lane.lease, lane.best_option);
  // finish_construction() may return a target that already exists. Comparing the counts charges
  // just the newly created ones to the search's allowance.
  const std::uint32_t before = session_->target_count();
  const std::optional<PressureTargetRef> next = session_->finish_construction(*lane.lease);
  if (!next) {
    stats_.stop_reason = SearchStopReason::ExpansionCapacity;
    stats_.budget_exhausted = 1;
    stop_all_ = true;
    release(lane);
    return false;
  }
  if (session_->target_count() != before) ++added_;
  const PressureOutcome reference = lane_reference(c, session_->apply_guidance(*next));
  if (std::find(lane.visited.begin(), lane.visited.end(), next->ordinal) != lane.visited.end()) {
    release(lane);
    return false;
  }
  lane.visited.push_back(next->ordinal);
  // Queued even though the lane may assess it right away: if that step is refused, drain() can
  // still reach the target, and it discards entries already assessed.
  if (!ledger_.test_target_bit(next->ordinal, kTargetQueued)) {
    ledger_.mark_target(next->ordinal, kTargetQueued);
    ledger_.push_frontier(
        PressureFrontierEntry{{session_->generation(), next->ordinal}, c, identity_critical(c), reference});
  }
  lane.reference = reference;
  lane.best.reset();
  // While classes are short, the lane keeps its lease and adds another step without paying for an
  // assessment. Inexact and refining lanes do not wait for the shortage to clear.
  if (reference.short_classes != 0 && !lane.assess_every && !lane.refinement) return true;
  if (!ledger_.test_target_bit(next->ordinal, kTargetAssessed)) {
    const bool clear = reference.feasible != 0 && reference.short_classes == 0;
    // An infeasible reference has no usable total of its own, so the gain is estimated from the
    // option that led to it.
    const std::uint64_t gain = reference.feasible != 0 ? clipped(baseline(), reference.total_cost_ns)
                                                       : clipped(baseline(), step_cost);
    if (!spend(SearchPhase::Assessment, assessment_average_, assessment_average_, gain, clear, fresh)) {
      release(lane);
      return false;
    }
    evaluate(next->ordinal, c);
  }
  release(lane);
  // A target that was assessed but is not admissible can still serve as a new starting point, with
  // `visited` and `reference` carried over. A refining lane ends after its one assessment.
  if (!ledger_.test_target_bit(next->ordinal, kTargetAdmissible) && !lane.refinement &&
      ledger_.test_target_bit(next->ordinal, kTargetExpandable)) {
    lane.lease = session_->begin_construction(*next, false);
    lane.assess_every = true;  // go on deeper from an assessed target
    return true;
  }
  return false;
}

// Tries the base target of the first candidate in `order` that has no admissible target and whose
// identity critical cost is below the incumbent's total. It assesses at most one target per call.
void Search::maximal_probe(const std::vector<std::uint32_t>& order) {
  for (const std::uint32_t c : order) {
    if (admissible_[c] || identity_critical(c) >= baseline()) continue;
    if (added_ >= kSearchTargets) return;
    stats_.search_stop_phase = SearchPhase::Assessment;
    // Repeats the checks of spend() but leaves stop_all_ alone, so a refusal here does not itself
    // prevent the refinement lane or drain().
    if (stats_.search_work >= work_limit_) {
      stats_.stop_reason = SearchStopReason::WorkBudget;
      stats_.budget_exhausted = 1;
      return;
    }
    if (refused_by_budget(assessment_average_, assessment_average_, clipped(baseline(), identity_critical(c)),
                          false, true)) {
      return;
    }
    stats_.stop_reason = SearchStopReason::QueueExhausted;
    stats_.budget_exhausted = 0;
    const std::uint32_t before = session_->target_count();
    const PressureTargetRef base = session_->base_target(p_.candidates[c].id);
    session_->apply_guidance(base);
    if (ledger_.test_target_bit(base.ordinal, kTargetAssessed)) return;
    if (session_->target_count() != before) ++added_;
    evaluate(base.ordinal, c);
    // The work is counted after the assessment here, so leaving early for a target already
    // assessed costs nothing.
    ++stats_.search_work;
    return;
  }
}

void Search::construct() {
  // Candidates needing a search, cheapest identity first; two lanes each
  // (gain per cost, then violation first).
  std::vector<std::uint32_t> order;
  for (std::uint32_t c = 0; c < n_; ++c)
    if (needs_[c]) order.push_back(c);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return identity_critical(a) < identity_critical(b);
  });
  std::array<Lane, kLanes> lanes;
  std::size_t starts = 0;
  std::uint32_t idle_rounds = 0;
  while (!stop_all_) {
    for (Lane& lane : lanes) {
      if (stop_all_) break;
      // Each candidate gets two consecutive starts: start 3 takes order[1] with violation first.
      // Three candidates make six starts, of which the four lanes hold the first four at once.
      if (!lane.lease && starts < 2 * order.size()) {
        const std::uint32_t c = order[starts / 2];
        start_lane(lane, c, starts % 2 == 1, false, session_->candidate_index(p_.candidates[c].id));
        ++starts;
      }
      // Lanes take turns of at most kLaneTurn steps, so one long construction cannot use up the
      // budget before the others have begun.
      for (std::uint32_t k = 0; k < kLaneTurn && lane.lease && !stop_all_; ++k) lane_step(lane);
    }
    const bool all_free =
        std::none_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.lease.has_value(); });
    // The first time that no starts are left and all lanes are free, the probe and perhaps a
    // refining lane run. The second time ends the loop, so neither is repeated.
    if (stop_all_ || starts < 2 * order.size() || !all_free) continue;
    if (++idle_rounds == 2) break;
    maximal_probe(order);
    // A refinement lane gives actions back from an incumbent that takes some.
    if (incumbent_ && incumbent_->assessment && incumbent_->assessment->total_actions > 0) {
      start_lane(lanes[0], incumbent_->outcome.candidate_order, false, true, ref(incumbent_->ordinal));
    }
  }
  // Leases can still be held when stop_all_ cuts the loop short, and they have to go back to the
  // session.
  for (Lane& lane : lanes) release(lane);
}

// Works off the frontier of unassessed targets and the queue of assessed ones waiting for
// expansion, taking whichever top promises the lower cost. It returns when both are empty or a
// limit is met.
void Search::drain() {
  while (!stop_all_) {
    // Entries are not removed when their target is dealt with elsewhere. Stale ones are dropped
    // here as they reach the top, so the choice below sees live entries.
    while (!ledger_.expansion_empty() &&
           ledger_.test_target_bit(ledger_.top_expansion().target.target_ordinal, kTargetExpanded)) {
      ledger_.pop_expansion();
    }
    while (!ledger_.frontier_empty() &&
           ledger_.test_target_bit(ledger_.top_frontier().target.target_ordinal, kTargetAssessed)) {
      ledger_.pop_frontier();
    }
    if (ledger_.expansion_empty() && ledger_.frontier_empty()) return;
    // A tie goes to assessment: a bound of 50 against a critical cost of 50 assesses, while 60
    // against 50 expands.
    const bool assess = ledger_.expansion_empty() ||
                        (!ledger_.frontier_empty() &&
                         ledger_.top_frontier().cost_bound_ns <= ledger_.top_expansion().critical_cost_ns);
    if (assess) {
      const PressureFrontierEntry& top = ledger_.top_frontier();
      const PressureOutcome& o = top.outcome;
      const bool improves = o.feasible != 0 && o.short_classes == 0 && o.destination_available != 0;
      if (!spend(SearchPhase::Assessment, assessment_average_, assessment_average_,
                 clipped(baseline(), o.total_cost_ns), improves, !admissible_[top.candidate_order])) {
        // If the search as a whole may go on, just this entry was not worth its price. It is
        // dropped so that the loop advances to the next one.
        if (stop_all_) return;
        ledger_.pop_frontier();
        continue;
      }
      const PressureFrontierEntry entry = ledger_.pop_frontier();
      evaluate(entry.target.target_ordinal, entry.candidate_order);
      continue;
    }
    const ExpansionEntry& top = ledger_.top_expansion();
    if (!spend(SearchPhase::Expansion, expansion_average_,
               saturating_add(expansion_average_, assessment_average_),
               clipped(baseline(), top.critical_cost_ns), false, !admissible_[top.candidate_order])) {
      if (stop_all_) return;
      ledger_.pop_expansion();
      continue;
    }
    // Tested after spend(), whose grant has just reset the stop reason, so that the reason set
    // here is the one that stays.
    if (added_ > kSearchTargets - 1) {
      stats_.stop_reason = SearchStopReason::TargetBudget;
      stats_.budget_exhausted = 1;
      return;
    }
    // Taken out before expand(), which pushes the same entry back when the target has successors
    // left.
    const ExpansionEntry entry = ledger_.pop_expansion();
    const std::int64_t start = now();
    const bool expanded = expand(entry);
    expansion_average_ = update_step_average(expansion_average_, start, now());
    if (!expanded) {
      stats_.stop_reason = SearchStopReason::ExpansionCapacity;
      stats_.budget_exhausted = 1;
      return;
    }
  }
}

// Requires an incumbent; both calls in run() come after one is set. If no session was opened, the
// plan carries the outcome and measures but no victims or checkpoint verdicts.
PressurePlan Search::answer(std::int64_t at) {
  PressurePlan plan;
  plan.candidate_order = incumbent_->outcome.candidate_order;
  if (session_) {
    // The chosen target is sealed: an identity incumbent must still fit as
    // it is, and the owner side has the last word on a composed one.
    if (!incumbent_->assessment) {
      // An identity incumbent was judged in run() without a session, so it is assessed here for
      // the first time. A candidate that no longer fits is a logic error, not a reason to choose
      // another.
      PressureAssessment a = session_->run(ref(incumbent_->ordinal));
      if (a.candidate_index != plan.candidate_order || a.kind != PressureOutcomeKind::Fits)
        throw std::logic_error("selected identity target lost exact feasibility");
      incumbent_->assessment = std::move(a);
    }
    // `chosen` refers to the assessment that sealing moves away. Its action count, verdicts and
    // owner actions must therefore be read before the seal.
    const PressureAssessment& chosen = *incumbent_->assessment;
    plan.measures.selected_degradation_units = chosen.total_actions;
    for (const RecoveryWorkEntry& e : chosen.recovery_work)
      plan.checkpoint_verdicts.push_back({e.owner_id, e.key, e.survives});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acting;
    if (hooks_ != nullptr) {
      // On this path sealing reports just success or failure, so no page counts are at hand and
      // UINT32_MAX takes their place.
      for (const OwnerActionSummary& a : chosen.actions) acting.emplace_back(a.owner_id, UINT32_MAX);
      const bool sealed = hooks_->seal(std::move(*incumbent_->assessment));
      incumbent_->assessment.reset();
      if (!sealed) throw std::logic_error("selected pressure target could not be sealed");
    } else {
      const std::optional<SealedPressurePlan> sealed =
          session_->seal_as_materialization(std::move(*incumbent_->assessment));
      incumbent_->assessment.reset();
      if (!sealed) throw std::logic_error("selected pressure target could not be sealed");
      for (const SealedOwnerAction& a : sealed->acting)
        acting.emplace_back(a.option.row.entry, a.option.row.kv_pages);
    }
    // Sorting the pairs puts the victims in ascending order and keeps each page count at the same
    // index as its victim.
    std::sort(acting.begin(), acting.end());
    for (const auto& [entry, pages] : acting) {
      plan.victims.push_back(entry);
      plan.victim_kv_pages.push_back(pages);
    }
  }
  plan.outcome = incumbent_->outcome;
  // The assignment of stats_ replaces all measures, so the units gathered from the assessment are
  // saved and put back.
  const std::uint32_t units = plan.measures.selected_degradation_units;
  plan.measures = stats_;
  plan.measures.selected_degradation_units = units;
  plan.measures.predicted_now_ns = incumbent_->outcome.materialization_cost_ns;
  plan.measures.predicted_future_loss_ns = incumbent_->outcome.portfolio_loss_ns;
  plan.measures.predicted_total_ns = incumbent_->outcome.total_cost_ns;
  plan.measures.selected_maximal_fallback = incumbent_->maximal ? 1 : 0;
  // Counts from the start of the call, so it includes the setup that search_elapsed_ns leaves out.
  plan.measures.planning_elapsed_ns = positive(at - p_.call_start);
  return plan;
}

// Returns no plan only if neither an identity nor the maximal target of the first candidate is
// admissible. A Search is meant for one run, since the statistics and added_ are not reset here.
std::optional<PressurePlan> Search::run() {
  ledger_.reset(n_);
  needs_.assign(n_, false);
  admissible_.assign(n_, false);
  // The candidate index also serves as the ordinal of its identity target, both in the incumbent
  // and in the expansion entries seeded below.
  for (std::uint32_t c = 0; c < n_; ++c) {
    stats_.projection_work = saturating_add(stats_.projection_work, p_.candidates[c].work_units);
    const MaterializationOutcome outcome = pressure_detail::identity_outcome(p_, c);
    ledger_.identity_outcomes().push_back(outcome);
    if (pressure_detail::admissible(p_, Target{c, std::vector<std::uint8_t>(p_.owners.size(), 0)})) {
      admissible_[c] = true;
      if (!incumbent_ || outcome.better_than(incumbent_->outcome))
        incumbent_ = Incumbent{c, outcome, false, {}};
    }
    // An inadmissible candidate always needs the search. An admissible one is searched further
    // only if its device_copy is set.
    needs_[c] = admissible_[c] ? p_.candidates[c].device_copy : true;
  }
  stats_.targets_evaluated = n_;
  const bool any_needs = std::find(needs_.begin(), needs_.end(), true) != needs_.end();
  std::int64_t at = now();
  if (incumbent_) {
    // The search must be worth a twentieth of the incumbent's cost, shared among the contenders:
    // 4,000,000 ns with two contenders allows 100,000 ns. A cost below 20 ns gives 0 and skips the
    // search. Zero contenders count as one.
    const std::uint64_t left = work_only_ ? 1 : time_left(p_.clock, at);
    const std::uint64_t allowance =
        work_only_ ? 1 : baseline() / 20 / std::max<std::uint32_t>(p_.clock.contenders, 1);
    // Leaves before a session is opened, so an identity that needs no search, or has no time for
    // one, is answered without that cost.
    if (!any_needs || left == 0 || allowance == 0) {
      stats_.stop_reason = any_needs ? SearchStopReason::TimeBudget : SearchStopReason::NoPressure;
      stats_.budget_exhausted = any_needs ? 1 : 0;
      stats_.search_stop_phase = any_needs ? SearchPhase::Setup : SearchPhase::None;
      stats_.search_boundary_limited = any_needs && left == 0 ? 1 : 0;
      stats_.initial_predicted_total_ns = baseline();
      return answer(now());
    }
  }
  if (hooks_ != nullptr) {
    session_ = &hooks_->open(hook_candidates_, hook_owners_);
  } else {
    const std::vector<std::uint32_t> ids = owner_side_->candidate_ids();
    // The recovery arenas hold every checkpoint of every owner: an owner's
    // checkpoints beyond its endpoint and rewrite checkpoint are long anchors.
    std::size_t checkpoints = 2;
    for (const PressureOwner& o : p_.owners) checkpoints = std::max(checkpoints, o.checkpoints.size());
    // The maximum starts at 2, so the subtraction cannot wrap: an owner with five checkpoints
    // gives 3, and a problem with none above two gives 0.
    own_session_.emplace(*owner_side_, ids, owner_side_->owner_ids(), std::span<const std::uint32_t>{},
                         static_cast<std::uint32_t>(std::min<std::size_t>(checkpoints - 2, 0xFFFFFFF0u)));
    session_ = &*own_session_;
  }
  if (!incumbent_) {
    // The root giving up every owner whole: the answer of last resort.
    const PressureTargetRef maximal = session_->maximal_target(p_.candidates[0].id);
    PressureAssessment a = session_->run(maximal);
    if (a.candidate_index != 0) throw std::logic_error("maximal pressure target changed admission candidate");
    ++stats_.targets_evaluated;
    stats_.projection_work = saturating_add(stats_.projection_work, a.work_units);
    // Just the first candidate gets this fallback, and if it fails the remaining candidates are
    // not searched.
    if (a.kind != PressureOutcomeKind::Fits || !pressure_detail::destination_of(p_, 0, a.actions))
      return std::nullopt;
    MaterializationOutcome outcome = pressure_detail::materialization_outcome(p_, a, &ledger_.scratch());
    incumbent_ = Incumbent{maximal.ordinal, outcome, true, std::move(a)};
    // Marked as queued and assessed, so that reaching the same target again through a lane or an
    // expansion does not pay for it twice.
    ledger_.mark_target(maximal.ordinal, kTargetQueued | kTargetAssessed | kTargetAdmissible);
    // Read again so that the time spent assessing the fallback is not charged to the search.
    at = now();
  }
  search_start_ = at;
  // An incumbent exists from here on, so baseline() is a real cost for the budget to work from.
  budget_ = make_search_budget(p_.clock, at, baseline());
  stats_.initial_predicted_total_ns = baseline();
  stats_.stop_reason = SearchStopReason::QueueExhausted;
  stats_.search_stop_phase = SearchPhase::Setup;
  // Seven owners allow 8 * 65,536 = 524,288 steps. The cast comes first so that the sum and
  // product are formed in 64 bits.
  work_limit_ = work_only_ ? *p_.work_only_limit : (static_cast<std::uint64_t>(owners_) + 1) * 65'536;
  for (std::uint32_t c = 0; c < n_; ++c) {
    if (!needs_[c]) continue;
    // Identities are already priced, so they enter as assessed and drain() can expand them
    // directly instead of assessing them again.
    ledger_.push_expansion(make_expansion_entry({session_->generation(), c}, ledger_.identity_outcomes()[c]));
    ledger_.mark_target(c, kTargetQueued | kTargetAssessed);
  }
  // The lanes run first: they may lower the baseline, and the targets they leave unassessed wait
  // in the frontier for drain().
  construct();
  drain();
  at = now();
  stats_.search_elapsed_ns = positive(at - search_start_);
  stats_.search_granted_ns = budget_.granted_ns;
  stats_.search_renewals = budget_.renewals;
  stats_.search_discovery_used = budget_.discovery_used;
  stats_.search_boundary_limited = budget_.boundary_limited;
  stats_.search_overshoot_ns = clipped(stats_.search_elapsed_ns, budget_.granted_ns);
  return answer(at);
}

}  // namespace

namespace {

// Rejects a malformed problem with std::invalid_argument before the ledger is touched, so the
// search can use owner and candidate indices without checking them again.
void check_problem(const PressureProblem& problem) {
  if (problem.candidates.empty())
    throw std::invalid_argument("materialization planning problem has no root candidate");
  for (std::size_t a = 0; a < problem.candidates.size(); ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      if (problem.candidates[a].id == problem.candidates[b].id)
        throw std::invalid_argument("materialization candidate IDs are invalid");
    }
    const std::optional<std::uint32_t> source = problem.candidates[a].source_owner;
    if (source && *source >= problem.owners.size())
      throw std::invalid_argument("materialization candidate source is not a pressure owner");
  }
  // A clock is required unless a work limit is given, because work-only mode never calls it.
  if (problem.cost_model == nullptr || (!problem.now && !problem.work_only_limit))
    throw std::invalid_argument("pressure problem has no cost model or clock");
  for (std::size_t u = 0; u < problem.owners.size(); ++u) {
    const std::optional<std::uint32_t> base = problem.owners[u].variant_of;
    // Variants are one level deep: the base must be another owner in range that is not itself a
    // variant.
    if (base && (*base >= problem.owners.size() || *base == u || problem.owners[*base].variant_of))
      throw std::invalid_argument("pressure owner variant is invalid");
    for (const std::uint32_t s : problem.owners[u].successors) {
      // Successors must be variants of the same base. If owner 3 is a variant of 1, its successors
      // must also be variants of 1; if owner 1 is the base, its successors must name 1. An owner
      // that is no variant fails the comparison.
      if (s >= problem.owners.size() || problem.owners[s].variant_of != base.value_or(u))
        throw std::invalid_argument("pressure owner variant is invalid");
    }
  }
}

// The plan of a pass that weighed `weighed` of the problem, in the whole
// problem's indices.
std::optional<PressurePlan> renumbered(std::optional<PressurePlan> plan, const WeighedSelection& weighed) {
  if (!plan) return plan;
  // A restricted pass numbers from 0 within the selection: with weighed owners {4, 9}, victim 1
  // becomes 9. Both copies of the candidate order are changed so that they stay equal, and at()
  // throws on an index outside the selection.
  plan->candidate_order = weighed.candidates.at(plan->candidate_order);
  plan->outcome.candidate_order = plan->candidate_order;
  for (std::uint32_t& victim : plan->victims) victim = weighed.owners.at(victim);
  for (CheckpointVerdict& verdict : plan->checkpoint_verdicts) verdict.owner = weighed.owners.at(verdict.owner);
  return plan;
}

// Both limits are inclusive and both must hold; exceeding either one sends the problem through
// select_weighed().
bool weighs_all(const PressureProblem& problem) {
  return problem.owners.size() <= kMaxWeighedOwners && problem.candidates.size() <= kMaxWeighedCandidates;
}

}  // namespace

std::optional<PressurePlan> plan_materialization_pressure(PressureSearchLedger& ledger,
                                                          const PressureProblem& problem) {
  check_problem(problem);
  if (weighs_all(problem)) return Search(ledger, problem).run();
  const WeighedSelection weighed = select_weighed(problem);
  // The restricted problem is built within the same full expression as the search, so the
  // reference that Search keeps stays valid until run() returns.
  return renumbered(Search(ledger, restrict_problem(problem, weighed)).run(), weighed);
}

std::optional<PressurePlan> plan_materialization_pressure(PressureSearchLedger& ledger,
                                                          const PressureProblem& problem,
                                                          const PressureSessionHooks& hooks) {
  check_problem(problem);
  // With hooks the problem may not contain variants at all, whereas the overload without hooks
  // accepts well-formed ones.
  for (const PressureOwner& o : problem.owners)
    if (o.variant_of) throw std::invalid_argument("pressure owner variant is invalid");
  WeighedSelection weighed;
  // Lists every index as itself, since the hooks' session is opened with explicit candidate and
  // owner lists. The indices already match the whole problem, so the plan needs no renumbering.
  if (weighs_all(problem)) {
    for (std::uint32_t c = 0; c < problem.candidates.size(); ++c) weighed.candidates.push_back(c);
    for (std::uint32_t u = 0; u < problem.owners.size(); ++u) weighed.owners.push_back(u);
    return Search(ledger, problem, &hooks, weighed.candidates, weighed.owners).run();
  }
  weighed = select_weighed(problem);
  // The search counts within the restricted problem while the hooks receive the selection in the
  // whole problem's indices. The plan is translated back once the run is over.
  return renumbered(
      Search(ledger, restrict_problem(problem, weighed), &hooks, weighed.candidates, weighed.owners).run(),
      weighed);
}

}  // namespace drelix::runtime
