#include "runtime/planning/pressure/pressure_search.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <utility>

#include "runtime/planning/pressure/owner_selection.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

using pressure_detail::Target;

constexpr std::uint64_t kConstructionAverageNs = 1'000;
constexpr std::uint64_t kAssessmentAverageNs = 20'000;
constexpr std::uint64_t kExpansionAverageNs = 20'000;
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kLaneTurn = 8;         // steps a lane takes per turn
constexpr std::uint32_t kExpansionWindow = 8;  // owners per expansion

std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }
std::uint64_t clipped(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

class Search {
 public:
  Search(PressureSearchLedger& ledger, const PressureProblem& problem)
      : ledger_(ledger),
        p_(problem),
        n_(static_cast<std::uint32_t>(problem.candidates.size())),
        owners_(static_cast<std::uint32_t>(problem.owners.size())),
        work_only_(problem.work_only_limit.has_value()) {}

  std::optional<PressurePlan> run();

 private:
  struct Incumbent {
    std::uint32_t ordinal = 0;
    MaterializationOutcome outcome;
    bool maximal = false;
  };
  // A greedy construction lane: from its current target it scans the
  // owners one option per step, then takes the best option it saw.
  struct Lane {
    bool leased = false;
    std::uint32_t candidate = 0;
    bool violation_first = false;
    bool assess_every = false;
    bool refinement = false;  // relaxing: gives owners back
    PressureOutcome reference;
    std::optional<PressureOutcome> best;
    std::uint32_t best_owner = 0;
    std::uint32_t current = 0;  // target ordinal
    std::uint32_t cursor = 0;   // next owner to offer
    std::vector<std::uint32_t> visited;
  };

  // Work-only mode never reads the clock: every step takes no time.
  std::int64_t now() const { return work_only_ ? 0 : p_.now(); }
  // Whether the step is refused for want of time or expected gain; records
  // why.
  bool refused_by_budget(std::uint64_t estimate, std::uint64_t full, std::uint64_t gain_basis, bool improves,
                         bool fresh) {
    if (work_only_ ||
        budget_.try_spend(now(), estimate, full, gain_basis, improves, stats_.search_work, fresh)) {
      return false;
    }
    stats_.stop_reason = budget_.verdict;
    stats_.budget_exhausted = budget_.verdict == SearchStopReason::TimeBudget ? 1 : 0;
    return true;
  }
  // A variant whose owner is already evicted whole adds nothing.
  bool eligible(const Target& t, std::uint32_t u) const {
    const std::optional<std::uint32_t>& base = p_.owners[u].variant_of;
    return t.evicted[u] == 0 && !pressure_detail::acts_on_source(p_, t.candidate, u) &&
           !(base && t.evicted[*base] != 0);
  }
  bool expandable(const Target& t) const {
    for (std::uint32_t u = 0; u < owners_; ++u)
      if (eligible(t, u)) return true;
    return false;
  }
  std::uint64_t baseline() const { return incumbent_ ? incumbent_->outcome.total_cost_ns : kUnboundedCost; }
  std::uint64_t identity_critical(std::uint32_t c) const {
    return ledger_.identity_outcomes()[c].critical_cost_ns;
  }

  // The ordinal of (candidate, evicted), added when new; empty when the
  // target arena is full.
  std::optional<std::uint32_t> find_or_add(Target target);
  // Admits one step; on refusal records why and whether everything stops.
  bool spend(SearchPhase phase, std::uint64_t estimate, std::uint64_t full, std::uint64_t gain_basis,
             bool improves, bool fresh);
  std::optional<ExpansionEntry> evaluate(std::uint32_t ordinal);
  bool expand(const ExpansionEntry& entry);

  void start_lane(Lane& lane, std::uint32_t candidate, bool violation_first, bool refinement,
                  std::uint32_t parent);
  // One step of a leased lane; false when the lane ended.
  bool lane_step(Lane& lane);
  void construct();
  void maximal_probe();
  void drain();
  PressurePlan answer(std::int64_t at) const;

  PressureSearchLedger& ledger_;
  const PressureProblem& p_;
  std::uint32_t n_;
  std::uint32_t owners_;
  bool work_only_;
  std::vector<Target> targets_;
  std::vector<std::uint32_t> next_expansion_;
  std::map<std::pair<std::uint32_t, std::vector<std::uint8_t>>, std::uint32_t> index_;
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
  bool stop_all_ = false;
};

std::optional<std::uint32_t> Search::find_or_add(Target target) {
  auto key = std::make_pair(target.candidate, target.evicted);
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  if (targets_.size() >= static_cast<std::size_t>(n_) + kSearchTargets + 1) return std::nullopt;
  const auto ordinal = static_cast<std::uint32_t>(targets_.size());
  targets_.push_back(std::move(target));
  next_expansion_.push_back(0);
  index_.emplace(std::move(key), ordinal);
  return ordinal;
}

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
    stop_all_ = stats_.search_work >= work_limit_ || (!work_only_ && time_left(p_.clock, now()) == 0);
    return false;
  }
  stats_.stop_reason = SearchStopReason::QueueExhausted;
  stats_.budget_exhausted = 0;
  ++stats_.search_work;
  return true;
}

std::optional<ExpansionEntry> Search::evaluate(std::uint32_t ordinal) {
  const std::int64_t start = now();
  const Target& target = targets_[ordinal];
  ledger_.mark_target(ordinal, kTargetQueued | kTargetAssessed);
  ++stats_.targets_evaluated;
  const MaterializationOutcome outcome = pressure_detail::materialization_outcome(p_, target, ordinal);
  std::uint64_t victims = 0;
  for (const std::uint8_t e : target.evicted) victims += e;
  stats_.projection_work = saturating_add(stats_.projection_work, 1 + victims);
  if (pressure_detail::admissible(p_, target)) {
    ledger_.mark_target(ordinal, kTargetAdmissible);
    admissible_[target.candidate] = true;
    if (!incumbent_ || outcome.better_than(incumbent_->outcome)) {
      if (!stats_.first_improvement_ns && outcome.total_cost_ns < stats_.initial_predicted_total_ns)
        stats_.first_improvement_ns = positive(now() - search_start_);
      ++stats_.incumbent_improvements;
      incumbent_ = Incumbent{ordinal, outcome, false};
    }
  }
  assessment_average_ = update_step_average(assessment_average_, start, now());
  if (!expandable(target)) return std::nullopt;
  ledger_.mark_target(ordinal, kTargetExpandable);
  const ExpansionEntry entry = make_expansion_entry({0, ordinal}, outcome);
  ledger_.push_expansion(entry);
  return entry;
}

bool Search::expand(const ExpansionEntry& entry) {
  const std::uint32_t ordinal = entry.target.target_ordinal;
  if (ledger_.test_target_bit(ordinal, kTargetExpanded)) return true;
  if (added_ >= kSearchTargets) return false;
  const std::uint32_t begin = next_expansion_[ordinal];
  const std::uint32_t end = std::min(owners_, begin + kExpansionWindow);
  std::vector<Target> successors;
  std::uint32_t fresh_targets = 0;
  for (std::uint32_t u = begin; u < end; ++u) {
    if (!eligible(targets_[ordinal], u)) continue;
    Target next = targets_[ordinal];
    next.evicted[u] = 1;
    if (!index_.contains({next.candidate, next.evicted})) ++fresh_targets;
    successors.push_back(std::move(next));
  }
  if (fresh_targets > kSearchTargets - added_) return false;
  const std::uint32_t c = targets_[ordinal].candidate;
  std::vector<std::uint32_t> committed;
  for (Target& next : successors) {
    const std::size_t before = targets_.size();
    const std::optional<std::uint32_t> o = find_or_add(std::move(next));
    if (!o) return false;
    if (targets_.size() != before) ++added_;
    committed.push_back(*o);
  }
  next_expansion_[ordinal] = end;
  if (end == owners_)
    ledger_.mark_target(ordinal, kTargetExpanded);
  else
    ledger_.push_expansion(entry);
  for (const std::uint32_t o : committed) {
    if (ledger_.test_target_bit(o, kTargetQueued)) continue;
    ledger_.mark_target(o, kTargetQueued);
    PressureFrontierEntry frontier;
    frontier.target = {0, o};
    frontier.candidate_order = c;
    frontier.cost_bound_ns = std::max(identity_critical(c), entry.critical_cost_ns);
    frontier.outcome = pressure_detail::pressure_outcome(p_, targets_[o], o);
    ledger_.push_frontier(frontier);
  }
  return true;
}

void Search::start_lane(Lane& lane, std::uint32_t candidate, bool violation_first, bool refinement,
                        std::uint32_t parent) {
  lane = Lane{};
  lane.leased = true;
  lane.candidate = candidate;
  lane.violation_first = violation_first;
  lane.refinement = refinement;
  lane.current = parent;
  lane.reference = pressure_detail::pressure_outcome(p_, targets_[parent], parent);
  lane.assess_every = lane.reference.inexact != 0;
  lane.visited.push_back(parent);
}

bool Search::lane_step(Lane& lane) {
  const std::uint32_t c = lane.candidate;
  const PressureOutcome& s = lane.best ? *lane.best : lane.reference;
  const bool improves = s.short_classes == 0 && s.feasible != 0;
  const std::uint64_t cost = improves ? s.total_cost_ns : identity_critical(c);
  const std::uint64_t steps = std::min<std::uint64_t>(std::uint64_t{s.steps} + 1, 64);
  const std::uint64_t full = saturating_add(
      saturating_mul(saturating_mul(std::max<std::uint64_t>(owners_, 1), steps), construction_average_),
      assessment_average_);
  const SearchPhase phase = lane.refinement ? SearchPhase::Refinement : SearchPhase::Construction;
  const bool fresh = !admissible_[c];
  if (!spend(phase, construction_average_, full, clipped(baseline(), cost), improves, fresh)) {
    lane.leased = false;
    return false;
  }
  // Offer the next owner: a deepening lane evicts one more, a relaxing lane
  // gives one back.
  const std::int64_t start = now();
  const Target& current = targets_[lane.current];
  while (lane.cursor < owners_ &&
         !(lane.refinement ? current.evicted[lane.cursor] != 0 : eligible(current, lane.cursor))) {
    ++lane.cursor;
  }
  if (lane.cursor < owners_) {
    Target option = current;
    option.evicted[lane.cursor] ^= 1;
    const PressureOutcome o = pressure_detail::pressure_outcome(p_, option, 0);
    if (compare_pressure_outcomes(lane.reference, lane.best, o, lane.violation_first, lane.refinement)) {
      lane.best = o;
      lane.best_owner = lane.cursor;
    }
    ++lane.cursor;
    construction_average_ = update_step_average(construction_average_, start, now());
    return true;
  }
  construction_average_ = update_step_average(construction_average_, start, now());
  if (!lane.best || added_ >= kSearchTargets) {
    lane.leased = false;
    return false;
  }
  Target chosen = current;
  chosen.evicted[lane.best_owner] ^= 1;
  const std::size_t before = targets_.size();
  const std::optional<std::uint32_t> next = find_or_add(std::move(chosen));
  if (!next) {
    stats_.stop_reason = SearchStopReason::ExpansionCapacity;
    stats_.budget_exhausted = 1;
    stop_all_ = true;
    lane.leased = false;
    return false;
  }
  if (targets_.size() != before) ++added_;
  const PressureOutcome reference = pressure_detail::pressure_outcome(p_, targets_[*next], *next);
  if (std::find(lane.visited.begin(), lane.visited.end(), *next) != lane.visited.end()) {
    lane.leased = false;
    return false;
  }
  lane.visited.push_back(*next);
  if (!ledger_.test_target_bit(*next, kTargetQueued)) {
    ledger_.mark_target(*next, kTargetQueued);
    ledger_.push_frontier(PressureFrontierEntry{{0, *next}, c, identity_critical(c), reference});
  }
  lane.reference = reference;
  lane.best.reset();
  lane.current = *next;
  lane.cursor = 0;
  if (reference.short_classes != 0 && !lane.assess_every && !lane.refinement) return true;
  if (!ledger_.test_target_bit(*next, kTargetAssessed)) {
    const bool clear = reference.feasible != 0 && reference.short_classes == 0;
    const std::uint64_t gain =
        reference.feasible != 0 ? clipped(baseline(), reference.total_cost_ns) : clipped(baseline(), cost);
    if (!spend(SearchPhase::Assessment, assessment_average_, assessment_average_, gain, clear, fresh)) {
      lane.leased = false;
      return false;
    }
    evaluate(*next);
  }
  if (!ledger_.test_target_bit(*next, kTargetAdmissible) && !lane.refinement &&
      ledger_.test_target_bit(*next, kTargetExpandable)) {
    lane.assess_every = true;  // go on deeper from an assessed target
    return true;
  }
  lane.leased = false;
  return false;
}

void Search::maximal_probe() {
  for (std::uint32_t c = 0; c < n_; ++c) {
    if (!needs_[c] || admissible_[c] || identity_critical(c) >= baseline() || added_ >= kSearchTargets)
      continue;
    stats_.search_stop_phase = SearchPhase::Assessment;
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
    Target base = targets_[c];
    for (std::uint32_t u = 0; u < owners_; ++u) base.evicted[u] = eligible(base, u) ? 1 : 0;
    const std::size_t before = targets_.size();
    const std::optional<std::uint32_t> o = find_or_add(std::move(base));
    if (o && !ledger_.test_target_bit(*o, kTargetAssessed)) {
      if (targets_.size() != before) ++added_;
      evaluate(*o);
      ++stats_.search_work;
    }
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
      if (!lane.leased && starts < 2 * order.size()) {
        const std::uint32_t c = order[starts / 2];
        start_lane(lane, c, starts % 2 == 1, false, c);
        ++starts;
      }
      for (std::uint32_t k = 0; k < kLaneTurn && lane.leased && !stop_all_; ++k) lane_step(lane);
    }
    const bool all_free = std::none_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.leased; });
    if (stop_all_ || starts < 2 * order.size() || !all_free) continue;
    if (++idle_rounds == 2) break;
    maximal_probe();
    if (incumbent_ && incumbent_->outcome.evicted_owners > 0) {
      start_lane(lanes[0], targets_[incumbent_->ordinal].candidate, false, true, incumbent_->ordinal);
    }
  }
}

void Search::drain() {
  while (!stop_all_) {
    while (!ledger_.expansion_empty() &&
           ledger_.test_target_bit(ledger_.top_expansion().target.target_ordinal, kTargetExpanded)) {
      ledger_.pop_expansion();
    }
    while (!ledger_.frontier_empty() &&
           ledger_.test_target_bit(ledger_.top_frontier().target.target_ordinal, kTargetAssessed)) {
      ledger_.pop_frontier();
    }
    if (ledger_.expansion_empty() && ledger_.frontier_empty()) return;
    const bool assess = ledger_.expansion_empty() ||
                        (!ledger_.frontier_empty() &&
                         ledger_.top_frontier().cost_bound_ns <= ledger_.top_expansion().critical_cost_ns);
    if (assess) {
      const PressureFrontierEntry& top = ledger_.top_frontier();
      const PressureOutcome& o = top.outcome;
      const bool improves = o.feasible != 0 && o.short_classes == 0 && o.destination_available != 0;
      if (!spend(SearchPhase::Assessment, assessment_average_, assessment_average_,
                 clipped(baseline(), o.total_cost_ns), improves, !admissible_[top.candidate_order])) {
        if (stop_all_) return;
        ledger_.pop_frontier();
        continue;
      }
      evaluate(ledger_.pop_frontier().target.target_ordinal);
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
    if (added_ > kSearchTargets - 1) {
      stats_.stop_reason = SearchStopReason::TargetBudget;
      stats_.budget_exhausted = 1;
      return;
    }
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

PressurePlan Search::answer(std::int64_t at) const {
  PressurePlan plan;
  const Target& target = targets_[incumbent_->ordinal];
  plan.candidate_order = target.candidate;
  for (std::uint32_t u = 0; u < owners_; ++u)
    if (pressure_detail::takes(p_, target, u)) plan.victims.push_back(u);
  plan.outcome = incumbent_->outcome;
  plan.measures = stats_;
  plan.measures.predicted_now_ns = incumbent_->outcome.materialization_cost_ns;
  plan.measures.predicted_future_loss_ns = incumbent_->outcome.portfolio_loss_ns;
  plan.measures.predicted_total_ns = incumbent_->outcome.total_cost_ns;
  plan.measures.selected_maximal_fallback = incumbent_->maximal ? 1 : 0;
  plan.measures.selected_degradation_units = incumbent_->outcome.evicted_owners;
  plan.measures.planning_elapsed_ns = positive(at - p_.call_start);
  return plan;
}

std::optional<PressurePlan> Search::run() {
  ledger_.reset(n_);
  needs_.assign(n_, false);
  admissible_.assign(n_, false);
  for (std::uint32_t c = 0; c < n_; ++c) {
    stats_.projection_work = saturating_add(stats_.projection_work, p_.candidates[c].work_units);
    const MaterializationOutcome outcome = pressure_detail::identity_outcome(p_, c);
    ledger_.identity_outcomes().push_back(outcome);
    find_or_add(Target{c, std::vector<std::uint8_t>(owners_, 0)});
    if (pressure_detail::admissible(p_, targets_[c])) {
      admissible_[c] = true;
      if (!incumbent_ || outcome.better_than(incumbent_->outcome)) incumbent_ = Incumbent{c, outcome};
    }
    needs_[c] = admissible_[c] ? p_.candidates[c].device_copy : true;
  }
  stats_.targets_evaluated = n_;
  const bool any_needs = std::find(needs_.begin(), needs_.end(), true) != needs_.end();
  std::int64_t at = now();
  if (incumbent_) {
    const std::uint64_t left = work_only_ ? 1 : time_left(p_.clock, at);
    const std::uint64_t allowance =
        work_only_ ? 1 : baseline() / 20 / std::max<std::uint32_t>(p_.clock.contenders, 1);
    if (!any_needs || left == 0 || allowance == 0) {
      stats_.stop_reason = any_needs ? SearchStopReason::TimeBudget : SearchStopReason::NoPressure;
      stats_.budget_exhausted = any_needs ? 1 : 0;
      stats_.search_stop_phase = any_needs ? SearchPhase::Setup : SearchPhase::None;
      stats_.search_boundary_limited = any_needs && left == 0 ? 1 : 0;
      stats_.initial_predicted_total_ns = baseline();
      return answer(now());
    }
  } else {
    // The root giving up every owner it may: the answer of last resort.
    Target maximal = targets_[0];
    for (std::uint32_t u = 0; u < owners_; ++u) maximal.evicted[u] = eligible(maximal, u) ? 1 : 0;
    ++stats_.targets_evaluated;
    if (!pressure_detail::admissible(p_, maximal)) return std::nullopt;
    const std::uint32_t ordinal = *find_or_add(std::move(maximal));
    incumbent_ =
        Incumbent{ordinal, pressure_detail::materialization_outcome(p_, targets_[ordinal], ordinal), true};
    ledger_.mark_target(ordinal, kTargetQueued | kTargetAssessed | kTargetAdmissible);
    at = now();
  }
  search_start_ = at;
  budget_ = make_search_budget(p_.clock, at, baseline());
  stats_.initial_predicted_total_ns = baseline();
  stats_.stop_reason = SearchStopReason::QueueExhausted;
  stats_.search_stop_phase = SearchPhase::Setup;
  work_limit_ = work_only_ ? *p_.work_only_limit : (static_cast<std::uint64_t>(owners_) + 1) * 65'536;
  for (std::uint32_t c = 0; c < n_; ++c) {
    if (!needs_[c]) continue;
    ledger_.push_expansion(make_expansion_entry({0, c}, ledger_.identity_outcomes()[c]));
    ledger_.mark_target(c, kTargetQueued | kTargetAssessed);
  }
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

std::optional<PressurePlan> plan_materialization_pressure(PressureSearchLedger& ledger,
                                                          const PressureProblem& problem) {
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
  if (problem.cost_model == nullptr || (!problem.now && !problem.work_only_limit))
    throw std::invalid_argument("pressure problem has no cost model or clock");
  for (std::size_t u = 0; u < problem.owners.size(); ++u) {
    const std::optional<std::uint32_t> base = problem.owners[u].variant_of;
    if (base && (*base >= problem.owners.size() || *base == u || problem.owners[*base].variant_of))
      throw std::invalid_argument("pressure owner variant is invalid");
  }
  if (problem.owners.size() <= kMaxWeighedOwners && problem.candidates.size() <= kMaxWeighedCandidates)
    return Search(ledger, problem).run();
  const WeighedSelection weighed = select_weighed(problem);
  std::optional<PressurePlan> plan = Search(ledger, restrict_problem(problem, weighed)).run();
  if (!plan) return plan;
  plan->candidate_order = weighed.candidates.at(plan->candidate_order);
  plan->outcome.candidate_order = plan->candidate_order;
  for (std::uint32_t& victim : plan->victims) victim = weighed.owners.at(victim);
  return plan;
}

}  // namespace drelix::runtime
