// ProgramCore's relief of memory pressure: the pressure inputs (the cached
// continuations and the shared prefixes no request holds as owners, the
// request's root admission and every cached prefix it extends as
// candidates) go to the pressure search, whose planning session chooses one
// action per owner. They become the pressure owners of the chosen
// admission's transaction, which releases them or moves their KV to Host
// before it reserves its own resources.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/action_results.h"
#include "runtime/engine/engine_core.h"
#include "runtime/engine/pressure_inputs.h"
#include "runtime/engine/pressure_victims.h"
#include "runtime/engine/sized_options.h"
#include "runtime/engine/program_core.h"
#include "runtime/engine/target_recovery.h"
#include "runtime/planning/pressure/admission_destination.h"
#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

MaterializationSummary summary_of(const PressureSearchStatistics& s) {
  MaterializationSummary m;
  m.budget_exhausted = s.budget_exhausted != 0;
  m.first_improvement_ns = s.first_improvement_ns;
  m.incumbent_improvements = s.incumbent_improvements;
  m.initial_predicted_total_ns = s.initial_predicted_total_ns;
  m.planning_elapsed_ns = s.planning_elapsed_ns;
  m.predicted_future_loss_ns = s.predicted_future_loss_ns;
  m.predicted_now_ns = s.predicted_now_ns;
  m.predicted_total_ns = s.predicted_total_ns;
  m.projection_work = s.projection_work;
  m.search_boundary_limited = s.search_boundary_limited != 0;
  m.search_discovery_used = s.search_discovery_used != 0;
  m.search_elapsed_ns = s.search_elapsed_ns;
  m.search_granted_ns = s.search_granted_ns;
  m.search_overshoot_ns = s.search_overshoot_ns;
  m.search_renewals = s.search_renewals;
  m.search_stop_phase = static_cast<std::uint8_t>(s.search_stop_phase);
  m.search_work = s.search_work;
  m.selected_degradation_units = s.selected_degradation_units;
  m.selected_maximal_fallback = s.selected_maximal_fallback != 0;
  m.stop_reason = static_cast<std::uint8_t>(s.stop_reason);
  m.targets_evaluated = s.targets_evaluated;
  return m;
}

}  // namespace

std::optional<AdmissionPlan> ProgramCore::plan_under_pressure(
    const q::frontend::FrontendPrompt& prompt, const q::RequestPlan& plan, std::uint64_t publication_order,
    std::uint32_t lane, q::IdentityMaterializationAssessment& root, std::vector<Candidate>& candidates,
    const PlanningBudget& budget) {
  const ContextCostModel& model = resources_.cost_profile().model;
  std::vector<CachedContinuationView> cached;
  for (std::uint32_t cell = 0; cell < cached_.size(); ++cell) {
    if (!cached_[cell]) continue;
    const Cached& c = *cached_[cell];
    const PrivateOwnerRecord& record = resources_.private_owner(cell);
    cached.push_back({cell, c.handle, &c.summary, record.observations, record.retention_kind});
  }
  std::vector<CandidateView> views;
  for (const Candidate& c : candidates)
    views.push_back({c.cell, &c.assessment, c.keeps_source, c.shared, c.session_match});
  std::vector<SharedOwnerView> shared;
  for (const std::uint32_t s : live_shared()) shared.push_back({s, shared_handle(s)});
  PressureInputs inputs =
      materialization_pressure_inputs(resources_, program_, model, cached, root, views, shared,
                                      PrefixDemand{&resources_.history(), &identity_});
  if (inputs.owner_cells.empty()) return std::nullopt;
  // The search assesses each target's owners together, for the candidate it
  // serves, through the Program.
  std::vector<const q::IdentityMaterializationAssessment*> assessments{&root};
  for (const std::uint32_t k : inputs.candidate_views) assessments.push_back(&candidates.at(k).assessment);
  bind_target_recovery(inputs, program_, assessments, cached, shared);
  // The search sizes the kept continuations' KV actions to what it still
  // lacks as it goes.
  bind_sized_options(inputs, program_, model, cached);
  PressureProblem& problem = inputs.problem;
  problem.joint_release = [&](std::span<const std::uint32_t> entries) {
    std::vector<q::PrivateContinuationHandle> owners;
    std::vector<q::SharedPrefixHandle> shared_owners;
    for (const std::uint32_t e : entries) {
      const std::uint32_t cell = inputs.owner_cells.at(e);
      if (inputs.is_shared(e)) {
        shared_owners.push_back(shared_handle(cell));
      } else {
        owners.push_back(cached_.at(cell)->handle);
      }
    }
    return program_.joint_owner_release(owners, shared_owners);
  };
  // The Program has the last word on every composed target: the search
  // counts on no room the Program would not give.
  problem.owner_check = [&](std::uint32_t c, std::span<const std::uint32_t> entries,
                            std::span<const std::uint32_t> kv_pages) {
    const q::IdentityMaterializationAssessment& a =
        c == 0 ? root : candidates.at(inputs.candidate_views.at(c - 1)).assessment;
    std::vector<q::PressureVictim> privates;
    std::vector<q::SharedPressureVictim> shareds;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const std::uint32_t e = entries[k];
      const std::uint32_t cell = inputs.owner_cells.at(e);
      const bool whole = !inputs.problem.owners.at(e).variant_of;
      const std::uint8_t disposition = whole ? kDispositionRelease : inputs.owner_dispositions.at(e);
      const std::uint32_t pages = whole ? UINT32_MAX : kv_pages[k];
      std::vector<std::uint8_t> states;
      if (!whole) states = inputs.owner_state_actions.at(e);
      if (inputs.is_shared(e)) {
        shareds.push_back({shared_handle(cell), disposition, std::move(states), pages});
        continue;
      }
      std::vector<q::CheckpointKey> drops;
      if (!whole) drops = inputs.owner_drops.at(e);
      privates.push_back({cached_.at(cell)->handle, disposition, std::move(states), std::move(drops), pages});
    }
    return program_.impl()->rounds()->validate_pressure_choice(*a.impl(), privates, shareds) == 0;
  };
  problem.clock = AdmissionClock{budget.start_ns, budget.budget_ns, budget.concurrency,
                                 budget.cancel_requested, budget.deadline_ns};
  problem.call_start = steady_now_ns();
  problem.cost_model = &model;
  problem.now = steady_now_ns;
  problem.work_only_limit = budget.work_only_limit;

  const std::optional<PressurePlan> chosen = plan_materialization_pressure(ledger_, problem);
  if (!chosen) return std::nullopt;
  search_measures_ = summary_of(chosen->measures);
  Candidate* from = nullptr;
  if (chosen->candidate_order != 0)
    from = &candidates.at(inputs.candidate_views.at(chosen->candidate_order - 1));
  q::IdentityMaterializationAssessment& assessment = from != nullptr ? from->assessment : root;
  // The cheapest admission may need no owner to give way.
  if (chosen->victims.empty())
    return plan_identity(prompt, plan, publication_order, lane, std::move(assessment), from);
  std::optional<std::uint32_t> source_cell;
  std::optional<std::uint32_t> shared_source;
  bool keeps_source = false;
  if (from != nullptr) {
    (from->shared ? shared_source : source_cell) = from->cell;
    keeps_source = from->keeps_source && !from->shared;
  }
  // The planning session chose one action per owner, never on the
  // candidate's own source; its checkpoint verdicts say what each gives up.
  PressurePlan private_plan = *chosen;
  std::erase_if(private_plan.victims, [&](std::uint32_t v) { return inputs.is_shared(v); });
  std::vector<Victim> victims;
  for (ChosenVictim& v : chosen_victims(private_plan, inputs, cached, source_cell)) {
    victims.push_back(
        {v.cell, v.disposition, std::move(v.state_actions), std::move(v.checkpoint_drops), v.kv_pages});
  }
  std::optional<AdmissionPlan> planned =
      plan_with_victims(prompt, plan, publication_order, lane, std::move(assessment), source_cell,
                        std::move(victims), keeps_source, chosen_shared_victims(*chosen, inputs), shared_source);
  // The Program has the last word on the sealed plan: a refusal is a
  // disagreement between the search and the Program, reported as such and
  // never turned into releasing the chosen owners.
  if (!planned) throw std::logic_error("selected pressure target could not be sealed");
  if (planned->choice) planned->choice->measures = *search_measures_;
  ++relief_.in_transaction;
  return planned;
}

std::optional<AdmissionPlan> ProgramCore::plan_with_victims(
    const q::frontend::FrontendPrompt& prompt, const q::RequestPlan& plan, std::uint64_t publication_order,
    std::uint32_t lane, q::IdentityMaterializationAssessment assessment,
    std::optional<std::uint32_t> source_cell, std::vector<Victim> victims, bool keeps_source,
    std::vector<ChosenSharedVictim> shared_victims, std::optional<std::uint32_t> shared_source) {
  const std::uint64_t epoch = program_.epoch();
  q::PressurePlanningCandidate candidate{std::move(assessment), epoch, 0, {}, {}};
  for (const ChosenSharedVictim& s : shared_victims)
    candidate.shared_victims.push_back({shared_handle(s.slot), s.disposition, s.state_actions, s.kv_pages});
  const auto name_victims = [&] {
    candidate.victims.clear();
    for (const Victim& v : victims) {
      candidate.victims.push_back(
          {cached_.at(v.cell)->handle, v.disposition, v.state_actions, v.checkpoint_drops, v.kv_pages});
    }
  };
  name_victims();
  std::uint8_t check = program_.check_pressure_candidate(candidate, prompt);
  const bool moves =
      std::any_of(victims.begin(), victims.end(), [](const Victim& v) { return v.disposition == 0; }) ||
      std::any_of(shared_victims.begin(), shared_victims.end(),
                  [](const ChosenSharedVictim& v) { return v.disposition == 0; });
  if (check == 1 && moves) {
    // The moves do not fit the Host KV arena: the owners go whole instead.
    ++relief_.moves_made_whole;
    for (Victim& v : victims) v = Victim{v.cell, 1, {}, {}};
    name_victims();
    for (std::size_t k = 0; k < shared_victims.size(); ++k) {
      shared_victims[k] = ChosenSharedVictim{shared_victims[k].slot, 1, {}};
      candidate.shared_victims[k] = {shared_handle(shared_victims[k].slot), 1, {}};
    }
    check = program_.check_pressure_candidate(candidate, prompt);
  }
  if (check != 0) return std::nullopt;
  // The victims are the pressure owners, by their position; the admission
  // publishes in place of the continuation it takes over, or into a new
  // slot (a free one, else an evicted victim's); a fork never in its
  // source's.
  std::vector<OwnerKey> owners;
  std::vector<PressureOwnerAction> owner_actions;
  std::vector<PressureActionChoice> actions;
  for (const Victim& v : victims) {
    const auto id = static_cast<std::uint32_t>(owners.size());
    owners.push_back(resources_.private_owner_key(v.cell));
    owner_actions.push_back({id, v.disposition, 1, 0});
    const std::optional<Cached>& cached = cached_.at(v.cell);
    actions.push_back(private_pressure_action(id, owners.back(), v.disposition, cached ? &cached->summary : nullptr,
                                              v.checkpoint_drops));
  }
  std::vector<PressureActionChoice> shared_actions;
  for (const ChosenSharedVictim& s : shared_victims) {
    const auto id = static_cast<std::uint32_t>(owners.size());
    owners.push_back(resources_.shared_owner_key(s.slot));
    owner_actions.push_back({id, s.disposition, 1, 0});
    shared_actions.push_back(
        shared_pressure_action(id, owners.back(), s.disposition, resources_.shared_publication(s.slot).checkpoint));
  }
  const DestinationCandidate row{0, keeps_source ? std::nullopt : source_cell, shared_source};
  const PublicationPath path = shared_source ? PublicationPath::Fork : PublicationPath::Own;
  const std::optional<std::uint32_t> cell =
      admission_destination(std::span(&row, 1), resources_, owners, 0, path, owner_actions);
  if (!cell) return std::nullopt;
  for (const Victim& v : victims) {
    relief_.state_image_moves += v.state_actions.empty() ? 0 : 1;
    relief_.checkpoint_drops += v.checkpoint_drops.size();
  }
  relief_.host_copy_releases += static_cast<std::uint64_t>(
      std::count_if(victims.begin(), victims.end(), [](const Victim& v) { return v.disposition == 2; }));
  std::optional<OwnerKey> source;
  if (source_cell) source = resources_.private_owner_key(*source_cell);
  const q::frontend::PromptCachePlan& cache = prompt.impl().cache_plan;
  std::optional<OwnerKey> shared_key;
  if (shared_source) shared_key = resources_.shared_owner_key(*shared_source);
  ResourceChoice choice =
      checked_choice(lane, epoch, source, *cell, cache, publication_order, std::move(actions), shared_key);
  if (!shared_actions.empty()) {
    choice.shared_actions = std::move(shared_actions);
    resources_.check_resource_choice(choice, epoch);
  }
  if (search_measures_) {
    choice.measures = {search_measures_->stop_reason, search_measures_->budget_exhausted,
                       search_measures_->selected_maximal_fallback};
  }
  planned_ = Planned{publication_order,        std::move(choice), std::move(candidate), source_cell,
                     shared_source.has_value(), {},                keeps_source};
  select_shared_captures(plan, prompt);
  const q::AdmissionView& summary = planned_->candidate.assessment.summary();
  return AdmissionPlan{AdmissionStatus::Ready, AdmissionChoice{{plan.admission_view().prompt_tokens,
                                                                summary.resume_frontier, summary.reuse_path},
                                                               publication_order,
                                                               epoch,
                                                               {}}};
}

void ProgramCore::add_transaction_counters(const q::TransactionCounters& c) {
  TransactionTotals& t = transaction_totals_;
  t.state_moves = saturating_add(t.state_moves, c.moves);
  t.state_forks = saturating_add(t.state_forks, c.forks);
  t.state_restores = saturating_add(t.state_restores, c.restores);
  t.spill_pages = saturating_add(t.spill_pages, c.spill_pages);
  t.partial_tail_cow_pages = saturating_add(t.partial_tail_cow_pages, c.partial_tail_cow_pages);
  t.historical_fork_hits = saturating_add(t.historical_fork_hits, c.historical_fork_hits);
}

void ProgramCore::adopt_materialization(const Materializing& m, const q::MaterializationResult& result) {
  // The Program reports its owners in the order of the actions; one
  // beyond them answers to no action.
  const PressureActionChoice unclaimed{UINT32_MAX, {}, 0, {}, {}};
  MaterializationResult outcome;
  outcome.status = result.status;
  outcome.activation = result.published.has_value();
  for (std::size_t k = 0; k < result.pressure_owners.size(); ++k) {
    const q::PressureOwnerOutcome& o = result.pressure_owners[k];
    const PressureActionChoice& action = k < m.private_actions.size() ? m.private_actions[k] : unclaimed;
    outcome.private_owners.push_back(private_action_result(action, o.committed, o.released, o.summary));
  }
  for (std::size_t k = 0; k < result.shared_owners.size(); ++k) {
    const q::PressureOwnerOutcome& o = result.shared_owners[k];
    const PressureActionChoice& action = k < m.shared_actions.size() ? m.shared_actions[k] : unclaimed;
    std::optional<q::CheckpointSummary> after;
    if (o.summary && o.summary->endpoint) after = *o.summary->endpoint;
    outcome.shared_owners.push_back(shared_action_result(action, o.committed, o.released, std::move(after)));
  }
  if (result.private_source)
    outcome.private_source = PrivateSourceResult{result.private_source->consumed, result.private_source->summary};
  outcome.shared_source = result.shared_source;
  resources_.adopt_materialization_result(outcome, program_.has_context_transaction());
  const std::vector<PressureOwnerResult>& owners = outcome.private_owners;
  add_transaction_counters(result.counters);
  for (std::size_t k = 0; k < owners.size(); ++k) {
    std::optional<Cached>& cached = cached_.at(m.private_actions[k].key.slot);
    if (owners[k].committed && owners[k].disposition == 1) {
      cached.reset();
    } else if (owners[k].committed && cached && owners[k].final_summary) {
      // It keeps only the checkpoints it did not drop.
      keep_summary(m.private_actions[k].key.slot, *owners[k].final_summary);
    }
  }
}

}  // namespace drelix::runtime
