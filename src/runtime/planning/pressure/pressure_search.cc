#include "runtime/planning/pressure/pressure_search.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace pressure_detail {
namespace {

using models::qwen3_5::ContextResources;

constexpr std::uint64_t kWholeClass = std::uint64_t{1} << 20;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The six classes as u64 values, in the order lanes, StateImages, Main KV,
// Backend KV, Host StateImages, Host KV bytes.
std::array<std::uint64_t, 6> fields(const ContextResources& r) noexcept {
  return {r.lanes, r.state_images, r.main_kv_pages, r.backend_kv_pages, r.host_state_images, r.host_kv_bytes};
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

bool evicts(const Target& t, std::uint32_t owner) {
  return owner < t.evicted.size() && t.evicted[owner] != 0;
}

}  // namespace

ContextResources remaining_shortfall(const PressureProblem& problem, const Target& target) {
  std::array<std::uint64_t, 6> left = fields(problem.candidates.at(target.candidate).shortfall);
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    if (!evicts(target, u)) continue;
    const std::array<std::uint64_t, 6> freed = fields(problem.owners[u].released);
    for (std::size_t k = 0; k < 6; ++k) left[k] = left[k] > freed[k] ? left[k] - freed[k] : 0;
  }
  return {static_cast<std::uint32_t>(left[0]), static_cast<std::uint32_t>(left[1]),
          static_cast<std::uint32_t>(left[2]), static_cast<std::uint32_t>(left[3]),
          static_cast<std::uint32_t>(left[4]), left[5]};
}

bool destination_available(const PressureProblem& problem, const Target& target) {
  if (problem.candidates.at(target.candidate).has_destination) return true;
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    if (evicts(target, u) && problem.owners[u].supplies_destination) return true;
  }
  return false;
}

bool admissible(const PressureProblem& problem, const Target& target) {
  return !problem.candidates.at(target.candidate).blocked_otherwise &&
         remaining_shortfall(problem, target) == ContextResources{} && destination_available(problem, target);
}

std::uint64_t normalized_shortfall(const ContextResources& shortfall,
                                   const ContextResources& capacity) noexcept {
  const std::array<std::uint64_t, 6> s = fields(shortfall);
  const std::array<std::uint64_t, 6> c = fields(capacity);
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    if (s[k] == 0) continue;
    std::uint64_t term = kWholeClass;
    const bool partial =
        k < 5 ? (c[k] != 0 && s[k] < c[k]) : (c[k] != 0 && s[k] < c[k] && s[k] < (1ull << 44));
    if (partial) term = std::max<std::uint64_t>(1, ceil_div(s[k] << 20, c[k]));
    sum = saturating_add(sum, term);
  }
  return sum;
}

MaterializationOutcome identity_outcome(const PressureProblem& problem, std::uint32_t candidate) {
  const PressureCandidate& c = problem.candidates.at(candidate);
  const CostBreakdown b = problem.cost_model->cost_breakdown(c.cost_input);
  MaterializationOutcome o;
  o.materialization_cost_ns = b.total_cost;
  o.total_cost_ns = b.total_cost;
  o.critical_cost_ns = b.critical_cost;
  o.transfer_operations = b.transfer_operations;
  o.transfer_bytes = b.transfer_bytes;
  o.prefill_tokens = c.cost_input.prefill.tokens;
  o.vision_patches = c.cost_input.prefill.vision_patches;
  o.cached_tokens = c.cached_tokens;
  o.session_match = c.session_match;
  o.candidate_order = candidate;
  o.target_ordinal = candidate;
  return o;
}

MaterializationOutcome materialization_outcome(const PressureProblem& problem, const Target& target,
                                               std::uint32_t ordinal) {
  MaterializationOutcome o = identity_outcome(problem, target.candidate);
  o.target_ordinal = ordinal;
  std::vector<PortfolioPolicy> policies;
  std::vector<PortfolioCheckpoint> checkpoints;
  bool dearer = false;
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    const PressureOwner& owner = problem.owners[u];
    policies.push_back({u, retention_weight(owner.retention_kind), owner.impact_mark});
    const bool gone = evicts(target, u);
    if (gone) {
      ++o.evicted_owners;
      o.dropped_checkpoints =
          saturating_add_u32(o.dropped_checkpoints, static_cast<std::uint32_t>(owner.checkpoints.size()));
    }
    for (const OwnerCheckpoint& k : owner.checkpoints) {
      // A dropped checkpoint can only be rebuilt by prefill.
      const std::uint64_t after = gone ? k.value : k.current_cost;
      if (after > k.current_cost) {
        dearer = true;
        o.impact_value_sum = saturating_add(o.impact_value_sum, k.use_count);
        o.impact_peak = std::max(o.impact_peak, k.last_use);
      }
      checkpoints.push_back({u, k.demand_mask, k.value, k.current_cost, after});
    }
  }
  const PortfolioTotals totals = value_portfolio(policies, checkpoints);
  o.portfolio_loss_ns = totals.saturated != 0 && dearer ? kUnboundedCost : portfolio_loss(totals);
  o.total_cost_ns = saturating_add(o.materialization_cost_ns, o.portfolio_loss_ns);
  o.critical_cost_ns = saturating_add(o.critical_cost_ns, o.portfolio_loss_ns);
  return o;
}

PressureOutcome pressure_outcome(const PressureProblem& problem, const Target& target,
                                 std::uint32_t ordinal) {
  const MaterializationOutcome m = materialization_outcome(problem, target, ordinal);
  const PressureCandidate& c = problem.candidates.at(target.candidate);
  PressureOutcome o;
  o.total_cost_ns = m.total_cost_ns;
  o.feasible = m.portfolio_loss_ns != kUnboundedCost ? 1 : 0;
  o.evicted_owners = m.evicted_owners;
  o.dropped_checkpoints = m.dropped_checkpoints;
  o.action_count = m.evicted_owners;
  o.materialization_cost_ns = m.materialization_cost_ns;
  o.transfer_operations = m.transfer_operations;
  o.transfer_bytes = m.transfer_bytes;
  o.prefill_tokens = m.prefill_tokens;
  o.vision_patches = m.vision_patches;
  o.cached_tokens = m.cached_tokens;
  o.session_match = m.session_match;
  o.candidate_order = target.candidate;
  o.target_ordinal = ordinal;
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    if (!evicts(target, u)) continue;
    const PressureOwner& owner = problem.owners[u];
    std::uint64_t value = 0;
    std::uint64_t peak = 0;
    for (const OwnerCheckpoint& k : owner.checkpoints) {
      value = std::max(value, k.use_count);
      peak = std::max(peak, k.last_use);
    }
    o.impact_value_sum = saturating_add(o.impact_value_sum, value);
    o.impact_peak = std::max(o.impact_peak, peak);
    o.impact_weight_sum = saturating_add(o.impact_weight_sum, retention_weight(owner.retention_kind));
    if (owner.impact_mark != 0) ++o.marked_owners;
  }
  // Guidance: what is still short, and how many more single-owner steps it
  // takes at least, with the best gain any remaining owner offers.
  const ContextResources left = remaining_shortfall(problem, target);
  const std::array<std::uint64_t, 6> s = fields(left);
  std::array<std::uint64_t, 6> gain{};
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    if (evicts(target, u) || c.source_owner == u) continue;
    const std::array<std::uint64_t, 6> freed = fields(problem.owners[u].released);
    for (std::size_t k = 0; k < 6; ++k) gain[k] = std::max(gain[k], freed[k]);
  }
  for (std::size_t k = 0; k < 6; ++k) {
    if (s[k] == 0) continue;
    ++o.short_classes;
    const std::uint64_t steps =
        gain[k] == 0 ? kU32Max : std::min<std::uint64_t>(ceil_div(s[k], gain[k]), kU32Max);
    o.steps = std::max(o.steps, static_cast<std::uint32_t>(steps));
  }
  o.normalized_shortfall = normalized_shortfall(left, problem.capacity);
  o.destination_available = destination_available(problem, target) ? 1 : 0;
  if (o.destination_available == 0) {
    o.short_classes = saturating_add_u32(o.short_classes, 1);
    o.normalized_shortfall = saturating_add(o.normalized_shortfall, kWholeClass);
    o.steps = std::max<std::uint32_t>(o.steps, 1);
  }
  return o;
}

}  // namespace pressure_detail

namespace {

using pressure_detail::Target;

constexpr std::uint64_t kConstructionAverageNs = 1'000;
constexpr std::uint64_t kAssessmentAverageNs = 20'000;

std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

std::vector<std::uint32_t> victims_of(const Target& t) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = 0; u < t.evicted.size(); ++u)
    if (t.evicted[u] != 0) out.push_back(u);
  return out;
}

class Search {
 public:
  Search(PressureSearchLedger& ledger, const PressureProblem& problem)
      : ledger_(ledger), p_(problem), owners_(static_cast<std::uint32_t>(problem.owners.size())) {}

  std::optional<PressurePlan> run();

 private:
  struct Incumbent {
    Target target;
    MaterializationOutcome outcome;
    bool maximal = false;
  };

  Target identity(std::uint32_t candidate) const {
    return Target{candidate, std::vector<std::uint8_t>(owners_, 0)};
  }
  bool may_evict(const Target& t, std::uint32_t u) const {
    return t.evicted[u] == 0 && p_.candidates[t.candidate].source_owner != u;
  }
  // Admits one step of the search; on refusal the stop reason is set.
  bool step(SearchPhase phase, std::uint64_t estimate, bool improves, bool fresh);
  // Assesses an admissible target and keeps it when it beats the incumbent.
  void assess(const Target& target);
  std::uint32_t next_ordinal();
  void construct(std::uint32_t candidate, bool violation_first);
  void refine();
  PressurePlan answer(std::int64_t now) const;

  PressureSearchLedger& ledger_;
  const PressureProblem& p_;
  std::uint32_t owners_;
  std::optional<Incumbent> incumbent_;
  std::vector<bool> fresh_;
  PressureSearchStatistics stats_;
  SearchBudget budget_;
  std::int64_t search_start_ = 0;
  std::uint64_t construction_average_ = kConstructionAverageNs;
  std::uint64_t assessment_average_ = kAssessmentAverageNs;
  std::uint64_t work_limit_ = 0;
  std::uint32_t ordinals_ = 0;
  bool stopped_ = false;
};

bool Search::step(SearchPhase phase, std::uint64_t estimate, bool improves, bool fresh) {
  stats_.search_stop_phase = phase;
  if (stats_.search_work >= work_limit_) {
    stats_.stop_reason = SearchStopReason::WorkBudget;
    stats_.budget_exhausted = 1;
    return false;
  }
  const std::uint64_t baseline = incumbent_ ? incumbent_->outcome.total_cost_ns : kUnboundedCost;
  if (!budget_.try_spend(p_.now(), estimate, estimate, baseline, improves, stats_.search_work, fresh)) {
    stats_.stop_reason = budget_.verdict;
    stats_.budget_exhausted = budget_.verdict == SearchStopReason::TimeBudget ? 1 : 0;
    return false;
  }
  stats_.stop_reason = SearchStopReason::QueueExhausted;
  stats_.budget_exhausted = 0;
  ++stats_.search_work;
  return true;
}

std::uint32_t Search::next_ordinal() { return ordinals_++; }

void Search::assess(const Target& target) {
  const std::int64_t start = p_.now();
  const std::uint32_t ordinal = next_ordinal();
  const MaterializationOutcome outcome = pressure_detail::materialization_outcome(p_, target, ordinal);
  ledger_.mark_target(ordinal, kTargetQueued | kTargetAssessed | kTargetAdmissible);
  ++stats_.targets_evaluated;
  stats_.projection_work = saturating_add(stats_.projection_work, 1 + victims_of(target).size());
  assessment_average_ = update_step_average(assessment_average_, start, p_.now());
  if (incumbent_ && !outcome.better_than(incumbent_->outcome)) return;
  incumbent_ = Incumbent{target, outcome, false};
  ++stats_.incumbent_improvements;
  if (!stats_.first_improvement_ns && outcome.total_cost_ns < stats_.initial_predicted_total_ns)
    stats_.first_improvement_ns = positive(p_.now() - search_start_);
}

void Search::construct(std::uint32_t candidate, bool violation_first) {
  Target current = identity(candidate);
  PressureOutcome reference = pressure_detail::pressure_outcome(p_, current, candidate);
  for (;;) {
    if (pressure_detail::admissible(p_, current)) {
      if (step(SearchPhase::Assessment, assessment_average_, true, fresh_[candidate]))
        assess(current);
      else
        stopped_ = true;
      return;
    }
    std::uint32_t options = 0;
    for (std::uint32_t u = 0; u < owners_; ++u) options += may_evict(current, u) ? 1 : 0;
    if (options == 0) return;
    const bool improves = !incumbent_ || reference.total_cost_ns < incumbent_->outcome.total_cost_ns;
    if (!step(SearchPhase::Construction, construction_average_ * options, improves, fresh_[candidate])) {
      stopped_ = true;
      return;
    }
    const std::int64_t start = p_.now();
    std::optional<PressureOutcome> best;
    std::uint32_t choice = 0;
    for (std::uint32_t u = 0; u < owners_; ++u) {
      if (!may_evict(current, u)) continue;
      Target option = current;
      option.evicted[u] = 1;
      const PressureOutcome challenger = pressure_detail::pressure_outcome(p_, option, 0);
      if (compare_pressure_outcomes(reference, best, challenger, violation_first, false)) {
        best = challenger;
        choice = u;
      }
    }
    construction_average_ = update_step_average(construction_average_, start, p_.now());
    if (ordinals_ >= p_.candidates.size() + kSearchTargets) {
      stats_.stop_reason = SearchStopReason::ExpansionCapacity;
      stats_.budget_exhausted = 1;
      stopped_ = true;
      return;
    }
    current.evicted[choice] = 1;
    reference = *best;
    reference.target_ordinal = next_ordinal();
    ledger_.mark_target(reference.target_ordinal, kTargetQueued);
  }
}

void Search::refine() {
  // Give back owners the incumbent evicts that it does not need.
  bool changed = true;
  while (changed && !stopped_ && incumbent_) {
    changed = false;
    for (const std::uint32_t u : victims_of(incumbent_->target)) {
      Target relaxed = incumbent_->target;
      relaxed.evicted[u] = 0;
      if (!pressure_detail::admissible(p_, relaxed)) continue;
      if (!step(SearchPhase::Refinement, assessment_average_, true, false)) {
        stopped_ = true;
        return;
      }
      const std::uint32_t before = stats_.incumbent_improvements;
      assess(relaxed);
      if (stats_.incumbent_improvements != before) {
        changed = true;
        break;
      }
    }
  }
}

PressurePlan Search::answer(std::int64_t now) const {
  PressurePlan plan;
  plan.candidate_order = incumbent_->target.candidate;
  plan.victims = victims_of(incumbent_->target);
  plan.outcome = incumbent_->outcome;
  plan.measures = stats_;
  plan.measures.predicted_now_ns = incumbent_->outcome.materialization_cost_ns;
  plan.measures.predicted_future_loss_ns = incumbent_->outcome.portfolio_loss_ns;
  plan.measures.predicted_total_ns = incumbent_->outcome.total_cost_ns;
  plan.measures.selected_maximal_fallback = incumbent_->maximal ? 1 : 0;
  plan.measures.selected_degradation_units = incumbent_->outcome.evicted_owners;
  plan.measures.planning_elapsed_ns = positive(now - p_.call_start);
  return plan;
}

std::optional<PressurePlan> Search::run() {
  const std::uint32_t n = static_cast<std::uint32_t>(p_.candidates.size());
  ledger_.reset(n);
  std::vector<bool> needs(n, false);
  fresh_.assign(n, false);
  for (std::uint32_t c = 0; c < n; ++c) {
    stats_.projection_work = saturating_add(stats_.projection_work, p_.candidates[c].work_units);
    const MaterializationOutcome outcome = pressure_detail::identity_outcome(p_, c);
    ledger_.identity_outcomes().push_back(outcome);
    ledger_.mark_target(c, kTargetQueued | kTargetAssessed);
    const bool ok = pressure_detail::admissible(p_, identity(c));
    if (ok && (!incumbent_ || outcome.better_than(incumbent_->outcome)))
      incumbent_ = Incumbent{identity(c), outcome};
    needs[c] = ok ? p_.candidates[c].device_copy : true;
    fresh_[c] = !ok;
  }
  stats_.targets_evaluated = n;
  ordinals_ = n;
  const bool any_needs = std::find(needs.begin(), needs.end(), true) != needs.end();
  std::int64_t now = p_.now();
  if (incumbent_) {
    const std::uint64_t baseline = incumbent_->outcome.total_cost_ns;
    const std::uint64_t left = time_left(p_.clock, now);
    const std::uint64_t allowance = baseline / 20 / std::max<std::uint32_t>(p_.clock.contenders, 1);
    if (!any_needs || left == 0 || allowance == 0) {
      stats_.stop_reason = any_needs ? SearchStopReason::TimeBudget : SearchStopReason::NoPressure;
      stats_.budget_exhausted = any_needs ? 1 : 0;
      stats_.search_stop_phase = any_needs ? SearchPhase::Setup : SearchPhase::None;
      stats_.search_boundary_limited = any_needs && left == 0 ? 1 : 0;
      stats_.initial_predicted_total_ns = baseline;
      return answer(p_.now());
    }
  } else {
    // The root evicting every owner it may: the answer of last resort.
    Target maximal = identity(0);
    for (std::uint32_t u = 0; u < owners_; ++u) maximal.evicted[u] = may_evict(maximal, u) ? 1 : 0;
    ++stats_.targets_evaluated;
    if (!pressure_detail::admissible(p_, maximal)) return std::nullopt;
    const std::uint32_t ordinal = next_ordinal();
    incumbent_ = Incumbent{maximal, pressure_detail::materialization_outcome(p_, maximal, ordinal), true};
    ledger_.mark_target(ordinal, kTargetQueued | kTargetAssessed | kTargetAdmissible);
    now = p_.now();
  }
  search_start_ = now;
  budget_ = make_search_budget(p_.clock, now, incumbent_->outcome.total_cost_ns);
  stats_.initial_predicted_total_ns = incumbent_->outcome.total_cost_ns;
  stats_.stop_reason = SearchStopReason::QueueExhausted;
  stats_.search_stop_phase = SearchPhase::Setup;
  work_limit_ = (static_cast<std::uint64_t>(owners_) + 1) * 65'536;
  std::vector<std::uint32_t> order;
  for (std::uint32_t c = 0; c < n; ++c)
    if (needs[c]) order.push_back(c);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return ledger_.identity_outcomes()[a].critical_cost_ns < ledger_.identity_outcomes()[b].critical_cost_ns;
  });
  // Two construction lanes per candidate: gain per cost, then violation first.
  for (std::size_t s = 0; s < 2 * order.size() && !stopped_; ++s) construct(order[s / 2], s % 2 == 1);
  if (!stopped_) refine();
  now = p_.now();
  stats_.search_elapsed_ns = positive(now - search_start_);
  stats_.search_granted_ns = budget_.granted_ns;
  stats_.search_renewals = budget_.renewals;
  stats_.search_discovery_used = budget_.discovery_used;
  stats_.search_boundary_limited = budget_.boundary_limited;
  stats_.search_overshoot_ns =
      stats_.search_elapsed_ns > budget_.granted_ns ? stats_.search_elapsed_ns - budget_.granted_ns : 0;
  return answer(now);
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
  if (problem.cost_model == nullptr || !problem.now)
    throw std::invalid_argument("pressure problem has no cost model or clock");
  return Search(ledger, problem).run();
}

}  // namespace drelix::runtime
