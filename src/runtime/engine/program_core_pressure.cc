// ProgramCore's relief of memory pressure: the cached continuations become
// the owners of a pressure problem, the request's root admission and the
// continuations it could take over become its candidates, and the pressure
// search chooses which owners give way. They become the pressure owners of
// the chosen admission's transaction, which releases them or moves their KV
// to Host before it reserves its own resources.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/engine_core.h"
#include "runtime/engine/program_core.h"
#include "runtime/engine/pressure_owner_variants.h"
#include "runtime/planning/pressure/admission_destination.h"
#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// `used` and `capacity`: the program's resources in use and its totals.
PressureCandidate candidate_of(const q::IdentityMaterializationAssessment& assessment, std::uint32_t id,
                               const q::ContextResources& used, const q::ContextResources& capacity) {
  const q::IdentityAssessmentRecord& r = *assessment.impl();
  PressureCandidate c;
  c.id = id;
  c.cost_input.t1 = r.transfer_summary.pressure;
  c.cost_input.t2 = r.transfer_summary.materialization;
  c.cost_input.t3 = r.transfer_summary.critical;
  c.cost_input.prefill = r.remaining_work;
  c.cached_tokens = r.resume_frontier;
  c.shortfall = r.shortfall;
  c.shortfall.host_kv_bytes = std::max(c.shortfall.host_kv_bytes, r.host_kv_shortfall);
  // What is left free beside it where it is not short.
  q::ContextResources needed = used;
  needed.lanes = saturating_add_u32(needed.lanes, r.requirements.net_demand.lanes);
  needed.state_images = saturating_add_u32(needed.state_images, r.requirements.net_demand.state_images);
  needed.main_kv_pages = saturating_add_u32(needed.main_kv_pages, r.requirements.net_demand.main_kv_pages);
  needed.backend_kv_pages =
      saturating_add_u32(needed.backend_kv_pages, r.requirements.net_demand.backend_kv_pages);
  needed.host_state_images =
      saturating_add_u32(needed.host_state_images, r.requirements.net_demand.host_state_images);
  needed.host_kv_bytes = saturating_add(needed.host_kv_bytes, r.requirements.net_demand.host_kv_bytes);
  c.headroom = q::resource_shortfall(capacity, needed);
  if (c.shortfall.host_kv_bytes != 0) c.headroom.host_kv_bytes = 0;
  // Blocked with nothing short: something else (a transaction, a pending
  // batch) must end first, and no eviction helps.
  c.blocked_otherwise = r.outcome.blocked != 0 && c.shortfall == q::ContextResources{};
  c.work_units = 1 + r.transfer_steps;
  return c;
}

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
    std::uint32_t lane, std::vector<BlockedReuse>& blocked, const PlanningBudget& budget, bool& retry) {
  retry = false;
  const ContextCostModel& model = resources_.cost_profile().model;
  PressureProblem problem;
  // Per pressure owner: the cell it acts on, and what it does to it (the
  // victim dispositions: 1 releases the cell, 0 moves its KV to Host, 2
  // releases the Host copies of its pages that keep their Device copy, 3
  // moves its state images to Host or drops a checkpoint).
  std::vector<std::uint32_t> owner_cells;
  std::vector<Victim> owner_victims;
  for (std::uint32_t cell = 0; cell < cached_.size(); ++cell) {
    // The source of an active lane's fork is no pressure owner.
    if (!cached_[cell] || !resources_.is_live_retained(resources_.private_owner_key(cell)) ||
        resources_.is_retained_source(cell)) {
      continue;
    }
    const Cached& cached = *cached_[cell];
    if (cached.longest() == nullptr) continue;
    PressureOwner owner;
    owner.released = program_.continuation_resources(cached.handle);
    owner.retention_kind = cached.retention;
    owner.supplies_destination = true;
    // Each checkpoint it can resume from (its endpoint and its rewrite
    // checkpoint) is worth rebuilding it by prefill, less what recovering it
    // costs now.
    for (const std::optional<q::CheckpointSummary>* summary :
         {&cached.summary.endpoint, &cached.summary.rewrite}) {
      if (!*summary) continue;
      OwnerCheckpoint checkpoint;
      checkpoint.value = model.prefill_cost((*summary)->rebuild_work);
      const q::CheckpointKey& key = (*summary)->key;
      checkpoint.current_cost = std::min(
          checkpoint.value, model.cheapest_recovery_cost(program_.checkpoint_recovery_alternatives(
                                cached.handle, q::CheckpointSelector{key.kind, key.frontier, key.ordinal})));
      checkpoint.use_count = 1;
      checkpoint.last_use = cached.last_use;
      owner.checkpoints.push_back(checkpoint);
    }
    // Its KV may move to Host instead, or it may give up the Host copies of
    // pages it keeps on Device; its state images may move to Host; or it may
    // drop one of its checkpoints and keep the other.
    const q::KvHostMoveSize move = program_.continuation_kv_move_size(cached.handle);
    const q::ContinuationPressureOptions options = program_.continuation_pressure_options(cached.handle);
    const auto whole_id = static_cast<std::uint32_t>(problem.owners.size());
    std::vector<std::pair<PressureOwner, Victim>> lesser;
    if (std::optional<PressureOwner> v = moved_kv_variant(owner, whole_id, move, model))
      lesser.emplace_back(std::move(*v), Victim{cell, 0, {}, {}});
    if (std::optional<PressureOwner> v = host_copy_release_variant(owner, whole_id, move))
      lesser.emplace_back(std::move(*v), Victim{cell, 2, {}, {}});
    std::vector<q::CheckpointKey> keys;  // of owner.checkpoints, in order
    for (const std::optional<q::CheckpointSummary>* summary : {&cached.summary.endpoint, &cached.summary.rewrite})
      if (*summary) keys.push_back((*summary)->key);
    bool moved[2] = {false, false};  // which of them a state move makes dearer
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::uint8_t image = keys[k].kind == 0 ? 2 : 5;
      moved[k] = std::find(options.state_moves.begin(), options.state_moves.end(), image) !=
                 options.state_moves.end();
    }
    if (std::optional<PressureOwner> v =
            state_move_variant(owner, whole_id, options, std::span<const bool>(moved, keys.size()), model)) {
      lesser.emplace_back(std::move(*v), Victim{cell, 3, options.state_moves, {}});
    }
    for (const q::ContinuationPressureOptions::Drop& drop : options.drops) {
      const auto at = std::find(keys.begin(), keys.end(), drop.key);
      if (at == keys.end()) continue;
      lesser.emplace_back(checkpoint_drop_variant(owner, whole_id, drop.freed, at - keys.begin()),
                          Victim{cell, 3, {}, {drop.key}});
    }
    problem.owners.push_back(std::move(owner));
    owner_cells.push_back(cell);
    owner_victims.push_back(Victim{cell, 1, {}, {}});
    for (auto& [variant, victim] : lesser) {
      problem.owners.push_back(std::move(variant));
      owner_cells.push_back(cell);
      owner_victims.push_back(std::move(victim));
    }
  }
  if (owner_cells.empty()) return std::nullopt;

  q::IdentityMaterializationAssessment root =
      program_.assess_identity_materialization(prompt, plan, lane, nullptr, nullptr, std::nullopt, 0);
  if (root.empty()) return std::nullopt;
  const q::ContextResources used = program_.impl()->storage().resource_usage();
  const q::ContextResources capacity = program_.capacity_totals();
  problem.candidates.push_back(candidate_of(root, 0, used, capacity));
  problem.candidates.back().has_destination = resources_.free_publication_cell().has_value();
  // The blocked reuse each further candidate stands for.
  std::vector<std::uint32_t> candidate_reuse{0};
  for (std::uint32_t k = 0; k < blocked.size(); ++k) {
    // The whole owner comes first among a cell's owners.
    const auto source = std::find(owner_cells.begin(), owner_cells.end(), blocked[k].cell);
    if (source == owner_cells.end()) continue;
    PressureCandidate c = candidate_of(blocked[k].assessment, k + 1, used, capacity);
    c.has_destination = true;  // it takes its source's cell
    c.source_owner = static_cast<std::uint32_t>(source - owner_cells.begin());
    problem.candidates.push_back(c);
    candidate_reuse.push_back(k);
  }
  problem.capacity = capacity;
  problem.clock = AdmissionClock{budget.start_ns, budget.budget_ns, budget.concurrency,
                                 budget.cancel_requested, budget.deadline_ns};
  problem.call_start = steady_now_ns();
  problem.cost_model = &model;
  problem.now = steady_now_ns;

  const std::optional<PressurePlan> chosen = plan_materialization_pressure(ledger_, problem);
  if (!chosen || chosen->victims.empty() || chosen->candidate_order >= candidate_reuse.size())
    return std::nullopt;
  search_measures_ = summary_of(chosen->measures);
  std::optional<std::uint32_t> source_cell;
  q::IdentityMaterializationAssessment assessment = std::move(root);
  if (chosen->candidate_order != 0) {
    BlockedReuse& reuse = blocked.at(candidate_reuse[chosen->candidate_order]);
    source_cell = reuse.cell;
    assessment = std::move(reuse.assessment);
  }
  // One action per cell: a KV action and a move of its state images
  // combine; any other two actions on one cell become its release, which
  // gives back all that both would.
  std::vector<Victim> victims;
  for (const std::uint32_t v : chosen->victims) {
    const Victim& chosen_victim = owner_victims.at(v);
    if (source_cell == chosen_victim.cell) continue;
    const auto same = std::find_if(victims.begin(), victims.end(),
                                   [&](const Victim& x) { return x.cell == chosen_victim.cell; });
    if (same == victims.end()) {
      victims.push_back(chosen_victim);
      continue;
    }
    const bool drops = !same->checkpoint_drops.empty() || !chosen_victim.checkpoint_drops.empty();
    const bool one_moves_states = (same->disposition == 3) != (chosen_victim.disposition == 3);
    if (!drops && one_moves_states && same->disposition != 1 && chosen_victim.disposition != 1) {
      if (same->disposition == 3) same->disposition = chosen_victim.disposition;
      same->state_actions.insert(same->state_actions.end(), chosen_victim.state_actions.begin(),
                                 chosen_victim.state_actions.end());
    } else {
      *same = Victim{same->cell, 1, {}, {}};
    }
  }
  if (victims.empty()) return std::nullopt;
  std::vector<std::uint32_t> cells;
  for (const Victim& v : victims) cells.push_back(v.cell);
  if (std::optional<AdmissionPlan> planned = plan_with_victims(
          prompt, plan, publication_order, lane, std::move(assessment), source_cell, std::move(victims))) {
    ++relief_.in_transaction;
    return planned;
  }
  // The program counts what the victims give back more finely than the
  // search: when it would not begin the admission with them giving way, they
  // are released now and the request is planned again, so that it never
  // waits on owners the search chose to give up.
  for (const std::uint32_t cell : cells) retry = release_cell(cell) || retry;
  if (retry) ++relief_.released_and_replanned;
  return std::nullopt;
}

bool ProgramCore::release_cell(std::uint32_t cell) {
  if (!cached_.at(cell)) return false;
  q::ContinuationHandle handle = cached_[cell]->handle;
  if (program_.release_continuation(handle)) return false;
  resources_.release_retained(resources_.private_owner_key(cell));
  cached_[cell].reset();
  return true;
}

std::optional<AdmissionPlan> ProgramCore::plan_with_victims(
    const q::frontend::FrontendPrompt& prompt, const q::RequestPlan& plan, std::uint64_t publication_order,
    std::uint32_t lane, q::IdentityMaterializationAssessment assessment,
    std::optional<std::uint32_t> source_cell, std::vector<Victim> victims) {
  const std::uint64_t epoch = program_.epoch();
  q::PressurePlanningCandidate candidate{std::move(assessment), epoch, 0, {}};
  const auto name_victims = [&] {
    candidate.victims.clear();
    for (const Victim& v : victims) {
      candidate.victims.push_back(
          {cached_.at(v.cell)->handle, v.disposition, v.state_actions, v.checkpoint_drops});
    }
  };
  name_victims();
  std::uint8_t check = program_.check_pressure_candidate(candidate, prompt);
  const bool moves =
      std::any_of(victims.begin(), victims.end(), [](const Victim& v) { return v.disposition == 0; });
  if (check == 1 && moves) {
    // The moves do not fit the Host KV arena: the owners go whole instead.
    ++relief_.moves_made_whole;
    for (Victim& v : victims) v = Victim{v.cell, 1, {}, {}};
    name_victims();
    check = program_.check_pressure_candidate(candidate, prompt);
  }
  if (check != 0) return std::nullopt;
  // The victims are the pressure owners, by their position; the admission
  // publishes in place of the continuation it takes over, or into a new
  // slot (a free one, else an evicted victim's).
  std::vector<OwnerKey> owners;
  std::vector<PressureOwnerAction> owner_actions;
  std::vector<PressureActionChoice> actions;
  for (const Victim& v : victims) {
    const auto id = static_cast<std::uint32_t>(owners.size());
    owners.push_back(resources_.private_owner_key(v.cell));
    owner_actions.push_back({id, v.disposition, 1, 0});
    actions.push_back(PressureActionChoice{v.cell, owners.back(), v.disposition});
  }
  const DestinationCandidate row{0, source_cell, std::nullopt};
  const std::optional<std::uint32_t> cell =
      admission_destination(std::span(&row, 1), resources_, owners, 0, PublicationPath::Own, owner_actions);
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
  ResourceChoice choice =
      checked_choice(lane, epoch, source, *cell, cache, publication_order, std::move(actions));
  if (search_measures_) {
    choice.measures = {search_measures_->stop_reason, search_measures_->budget_exhausted,
                       search_measures_->selected_maximal_fallback};
  }
  planned_ = Planned{publication_order, std::move(choice), std::move(candidate), source_cell};
  select_shared_captures(plan, prompt);
  const q::AdmissionView& summary = planned_->candidate.assessment.summary();
  return AdmissionPlan{AdmissionStatus::Ready, AdmissionChoice{{plan.admission_view().prompt_tokens,
                                                                summary.resume_frontier, summary.reuse_path},
                                                               publication_order,
                                                               epoch}};
}

void ProgramCore::settle_victims(const Materializing& m, const q::MaterializationResult& result,
                                 bool published) {
  std::vector<PressureOwnerResult> owners;
  for (std::size_t k = 0; k < result.pressure_owners.size(); ++k) {
    const q::PressureOwnerOutcome& o = result.pressure_owners[k];
    std::uint32_t lost = 0;
    const std::optional<Cached>& cached = cached_.at(m.victim_cells.at(k));
    if (o.committed && o.released && cached)
      lost = (cached->summary.endpoint ? 1u : 0u) + (cached->summary.rewrite ? 1u : 0u);
    else if (o.committed)
      lost = o.dropped_checkpoints;
    owners.push_back({o.committed, o.released, lost});
  }
  resources_.adopt_materialization_result(published, owners);
  for (std::size_t k = 0; k < owners.size(); ++k) {
    std::optional<Cached>& cached = cached_.at(m.victim_cells[k]);
    if (owners[k].committed && owners[k].released) {
      cached.reset();
    } else if (owners[k].committed && cached && result.pressure_owners[k].summary) {
      // It keeps only the checkpoints it did not drop.
      cached->summary = *result.pressure_owners[k].summary;
    }
  }
}

}  // namespace drelix::runtime
