// ProgramCore's relief of memory pressure: the pressure inputs (the cached
// continuations and the shared prefixes no request holds as owners, valued
// by their checkpoints, the request's root admission and every cached
// prefix it extends as candidates) go to the pressure search, which runs
// over the Program's planning session: the Program offers the actions on
// each owner, composes and checks every target, and seals the chosen one.
// Its victims become the pressure owners of the chosen admission's
// transaction, which releases them or moves their KV to Host before it
// reserves its own resources.
#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "models/qwen3_5/program/facade/pressure_planning_session.h"
#include "runtime/engine/action_results.h"
#include "runtime/engine/engine_core.h"
#include "runtime/engine/program_core.h"
#include "runtime/planning/pressure/admission_destination.h"
#include "runtime/planning/pressure/owner_checkpoints.h"
#include "runtime/planning/pressure/owner_selection.h"
#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

constexpr std::uint8_t kHostCopies = 2;  // a victim disposition: its Host copies released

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

// One candidate from its assessment, as it stands.
PressureCandidate candidate_of(const q::IdentityMaterializationAssessment& assessment, std::uint32_t id) {
  if (assessment.empty()) throw std::logic_error("materialization candidate is empty");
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
  // Blocked with nothing short: something else (a transaction, a pending
  // batch) must end first, and no eviction helps.
  c.blocked_otherwise = r.outcome.blocked != 0 && c.shortfall == q::ContextResources{};
  // Taking the source over with a Device-to-Device copy: a target that frees
  // the copy's room may be cheaper, so the search runs even when it fits.
  c.device_copy = r.consumed_source_copies != 0;
  c.work_units = 1 + r.transfer_steps;
  return c;
}

}  // namespace

bool ProgramCore::is_private_pressure_owner(std::uint32_t cell) const {
  return cached_.at(cell) && resources_.is_live_retained(resources_.private_owner_key(cell)) &&
         !resources_.is_retained_source(cell);
}

std::vector<OwnerCheckpoint> ProgramCore::private_owner_checkpoints(std::uint32_t cell, const PrefixDemand& demand) {
  const ContextCostModel& model = resources_.cost_profile().model;
  const Cached& c = *cached_.at(cell);
  const PrivateOwnerRecord& record = resources_.private_owner(cell);
  std::vector<const q::CheckpointSummary*> listed;
  for (const std::optional<q::CheckpointSummary>* k : {&c.summary.endpoint, &c.summary.rewrite}) {
    if (*k) listed.push_back(&**k);
  }
  for (const q::CheckpointSummary& anchor : c.summary.long_anchors) listed.push_back(&anchor);
  std::vector<OwnerCheckpoint> out;
  for (const q::CheckpointSummary* summary : listed) {
    const q::CheckpointKey& key = summary->key;
    out.push_back(private_checkpoint_policy(model, record.observations, *summary, demand,
                                            program_.checkpoint_recovery_alternatives(
                                                c.handle, q::CheckpointSelector{key.kind, key.frontier, key.ordinal})));
  }
  return out;
}

OwnerCheckpoint ProgramCore::shared_owner_checkpoint(std::uint32_t slot, const PrefixDemand& demand) {
  const SharedPublicationRecord& record = resources_.shared_publication(slot);
  const q::CheckpointKey& key = record.checkpoint.key;
  return shared_checkpoint_policy(resources_.cost_profile().model, record, demand,
                                  program_.shared_checkpoint_recovery_alternatives(
                                      shared_handle(slot), q::CheckpointSelector{key.kind, key.frontier, key.ordinal}));
}

std::vector<PressureCandidate> ProgramCore::ranked_candidates(
    const q::IdentityMaterializationAssessment& root, std::span<const Candidate> candidates) const {
  const bool free_cell = resources_.free_publication_cell().has_value();
  std::vector<PressureCandidate> out;
  out.reserve(candidates.size() + 1);
  out.push_back(candidate_of(root, 0));
  out.back().has_destination = free_cell;
  for (std::uint32_t k = 0; k < candidates.size(); ++k) {
    PressureCandidate c = candidate_of(candidates[k].assessment, k + 1);
    c.has_destination = !(candidates[k].keeps_source || candidates[k].shared) || free_cell;
    c.session_match = candidates[k].session_match;
    out.push_back(std::move(c));
  }
  return out;
}

ProgramCore::AdmissionPressure ProgramCore::admission_pressure(std::vector<PressureCandidate> ranked,
                                                               std::span<const Candidate> candidates) {
  if (ranked.size() != candidates.size() + 1)
    throw std::logic_error("pressure candidates do not match their views");
  const PrefixDemand demand{&resources_.history(), &identity_};
  AdmissionPressure out;
  for (std::uint32_t cell = 0; cell < cached_.size(); ++cell) {
    // The source of an active lane's fork is no pressure owner.
    if (!is_private_pressure_owner(cell)) continue;
    PressureOwner owner;
    owner.retention_kind = resources_.private_owner(cell).retention_kind;
    owner.supplies_destination = true;
    owner.checkpoints = private_owner_checkpoints(cell, demand);
    out.problem.owners.push_back(std::move(owner));
    out.owner_cells.push_back(cell);
  }
  out.shared_first = static_cast<std::uint32_t>(out.owner_cells.size());
  for (const std::uint32_t s : live_shared()) {
    // A publication a lane reads, or a transaction or request holds, stays.
    if (!resources_.is_shared_pressure_owner(resources_.shared_owner_key(s))) continue;
    PressureOwner owner;
    owner.impact_mark = resources_.shared_publication(s).probation ? 1 : 0;
    owner.checkpoints.push_back(shared_owner_checkpoint(s, demand));
    out.problem.owners.push_back(std::move(owner));
    out.owner_cells.push_back(s);
  }
  out.problem.candidates.push_back(std::move(ranked.front()));
  for (std::uint32_t k = 0; k < candidates.size(); ++k) {
    const Candidate& from = candidates[k];
    const auto private_end = out.owner_cells.begin() + out.shared_first;
    const auto first = from.shared ? private_end : out.owner_cells.begin();
    const auto last = from.shared ? out.owner_cells.end() : private_end;
    const auto source = std::find(first, last, from.cell);
    // A take-over publishes in its source's cell, a fork in a cell of its
    // own; either way the source is never its own victim. A fork needs no
    // owner entry of its source.
    const bool forks = from.keeps_source || from.shared;
    if (source == last && !forks) continue;
    PressureCandidate& c = ranked[k + 1];
    if (source != last) c.source_owner = static_cast<std::uint32_t>(source - out.owner_cells.begin());
    out.problem.candidates.push_back(std::move(c));
    out.candidate_views.push_back(k);
  }
  return out;
}

q::PressurePlanningSession ProgramCore::open_pressure_session(
    const AdmissionPressure& pressure, std::span<const q::PressurePlanningCandidate* const> candidates,
    std::span<const std::uint32_t> ids, std::span<const std::uint32_t> owners) {
  std::vector<q::PrivateContinuationHandle> privates;
  std::vector<std::uint32_t> private_ids;
  std::vector<q::SharedPrefixHandle> shareds;
  std::vector<std::uint32_t> shared_ids;
  for (std::uint32_t k = 0; k < owners.size(); ++k) {
    const std::uint32_t u = owners[k];
    const std::uint32_t cell = pressure.owner_cells.at(u);
    if (pressure.is_shared(u)) {
      shareds.push_back(shared_handle(cell));
      shared_ids.push_back(k);
    } else {
      privates.push_back(cached_.at(cell)->handle);
      private_ids.push_back(k);
    }
  }
  return program_.start_pressure_planning(candidates, ids, privates, private_ids, shareds, shared_ids);
}

bool ProgramCore::weigh_owner_releases(AdmissionPressure& pressure,
                                       const q::IdentityMaterializationAssessment& root) {
  if (open_batch_ || program_.has_context_transaction()) return false;
  const q::PressurePlanningCandidate candidate{
      q::IdentityMaterializationAssessment(std::make_unique<q::IdentityAssessmentRecord>(*root.impl())),
      program_.epoch(),
      0,
      {},
      {}};
  const q::PressurePlanningCandidate* listed = &candidate;
  const std::uint32_t root_id = pressure.problem.candidates.front().id;
  std::vector<std::uint32_t> every(pressure.owner_cells.size());
  std::iota(every.begin(), every.end(), 0u);
  q::PressurePlanningSession session =
      open_pressure_session(pressure, std::span(&listed, 1), std::span(&root_id, 1), every);
  // The root's victims are every owner, each first with its whole release.
  const PressureTargetRef maximal = session.maximal_target(static_cast<std::int32_t>(root_id));
  PressurePlanningSession& s = session.planning();
  const std::uint32_t root_index = s.candidate_of(maximal);
  for (std::uint32_t v = 0; v < s.victim_count(root_index); ++v) {
    const SessionOwnerId owner = s.victim_owner(root_index, v);
    const PressureOwnerTarget* whole = s.victim_option(root_index, v, 1);
    if (owner.id >= pressure.problem.owners.size() || pressure.is_shared(owner.id) != (owner.shared != 0) ||
        whole == nullptr || whole->whole_owner == 0)
      throw std::logic_error("pressure planning session names an unknown owner");
    pressure.problem.owners[owner.id].released = whole->freed;
  }
  return true;
}

std::optional<AdmissionPlan> ProgramCore::plan_under_pressure(
    const q::frontend::FrontendPrompt& prompt, const q::RequestPlan& plan, std::uint64_t publication_order,
    std::uint32_t lane, q::IdentityMaterializationAssessment& root, std::vector<Candidate>& candidates,
    const PlanningBudget& budget) {
  const ContextCostModel& model = resources_.cost_profile().model;
  // The engine values the owners (their checkpoints' worth and use); the
  // Program's planning session builds every action on them, composes and
  // checks each target, and seals the chosen one.
  AdmissionPressure inputs = admission_pressure(ranked_candidates(root, candidates), candidates);
  if (inputs.owner_cells.empty()) return std::nullopt;
  // With a batch pending (the core holds every batch the Program opens)
  // nothing can begin, and no planning session opens.
  if (open_batch_) return std::nullopt;
  // More owners than one pass weighs: choosing them reads what each gives
  // back released whole, which the Program's planning session answers.
  if (inputs.problem.owners.size() > kMaxWeighedOwners) weigh_owner_releases(inputs, root);
  std::vector<const q::IdentityMaterializationAssessment*> assessments{&root};
  for (const std::uint32_t k : inputs.candidate_views) assessments.push_back(&candidates.at(k).assessment);
  PressureProblem& problem = inputs.problem;
  problem.clock = AdmissionClock{budget.start_ns, budget.budget_ns, budget.concurrency,
                                 budget.cancel_requested, budget.deadline_ns};
  problem.call_start = steady_now_ns();
  problem.cost_model = &model;
  problem.now = steady_now_ns;
  problem.work_only_limit = budget.work_only_limit;

  // The session's candidates are copies of the assessments at this epoch;
  // they and the session live for this call.
  const std::uint64_t epoch = program_.epoch();
  std::vector<q::PressurePlanningCandidate> session_candidates;
  std::vector<std::uint32_t> session_rows;  // each session candidate's candidate order
  std::optional<q::PressurePlanningSession> session;
  std::optional<q::PressurePlanningCandidate> sealed;
  std::vector<ScheduledCapture> sealed_captures;
  // The candidate of candidate order `k`; none for the root.
  const auto candidate_at = [&](std::uint32_t k) -> Candidate* {
    return k == 0 ? nullptr : &candidates.at(inputs.candidate_views.at(k - 1));
  };
  PressureSessionHooks hooks;
  hooks.open = [&](std::span<const std::uint32_t> rows,
                   std::span<const std::uint32_t> owners) -> PressurePlanningSession& {
    session_rows.assign(rows.begin(), rows.end());
    session_candidates.reserve(rows.size());
    std::vector<std::uint32_t> ids;
    for (const std::uint32_t c : rows) {
      const q::IdentityMaterializationAssessment& a = *assessments.at(c);
      session_candidates.push_back({q::IdentityMaterializationAssessment(
                                        std::make_unique<q::IdentityAssessmentRecord>(*a.impl())),
                                    epoch, 0, {}, {}});
      ids.push_back(problem.candidates.at(c).id);
    }
    std::vector<const q::PressurePlanningCandidate*> listed;
    for (const q::PressurePlanningCandidate& c : session_candidates) listed.push_back(&c);
    session.emplace(open_pressure_session(inputs, listed, ids, owners));
    return session->planning();
  };
  // The chosen target seals with the shared captures its admission would
  // publish, as the schedule weighs them.
  hooks.seal = [&](PressureAssessment a) {
    const std::uint32_t index = a.candidate_index;
    const Candidate* c = candidate_at(session_rows.at(index));
    std::optional<std::uint32_t> source;
    if (c != nullptr && !c->shared) source = c->cell;
    sealed_captures = shared_capture_schedule(plan, prompt, session_candidates.at(index), source);
    sealed = session->seal_as_materialization(std::move(a), prompt, frontiers_of(sealed_captures));
    return sealed.has_value();
  };
  const std::optional<PressurePlan> chosen = plan_materialization_pressure(ledger_, problem, hooks);
  if (!chosen) return std::nullopt;
  search_measures_ = summary_of(chosen->measures);
  Candidate* from = candidate_at(chosen->candidate_order);
  q::IdentityMaterializationAssessment& assessment = from != nullptr ? from->assessment : root;
  // The cheapest admission may need no owner to give way.
  if (!sealed || (sealed->victims.empty() && sealed->shared_victims.empty()))
    return plan_identity(prompt, plan, publication_order, lane, std::move(assessment), from);
  std::optional<std::uint32_t> source_cell;
  std::optional<std::uint32_t> shared_source;
  bool keeps_source = false;
  if (from != nullptr) {
    (from->shared ? shared_source : source_cell) = from->cell;
    keeps_source = from->keeps_source && !from->shared;
  }
  std::optional<AdmissionPlan> planned =
      plan_sealed(prompt, plan, publication_order, lane, std::move(*sealed), std::move(sealed_captures),
                  source_cell, keeps_source, shared_source);
  // The Program sealed the plan: a plan the engine cannot place is a
  // disagreement between the two, never turned into releasing the owners.
  if (!planned) throw std::logic_error("selected pressure target could not be sealed");
  if (planned->choice) planned->choice->measures = *search_measures_;
  ++relief_.in_transaction;
  return planned;
}

std::optional<AdmissionPlan> ProgramCore::plan_sealed(const q::frontend::FrontendPrompt& prompt,
                                                      const q::RequestPlan& plan, std::uint64_t publication_order,
                                                      std::uint32_t lane, q::PressurePlanningCandidate candidate,
                                                      std::vector<ScheduledCapture> captures,
                                                      std::optional<std::uint32_t> source_cell, bool keeps_source,
                                                      std::optional<std::uint32_t> shared_source) {
  const std::uint64_t epoch = program_.epoch();
  if (candidate.epoch != epoch) return std::nullopt;
  // The victims are the pressure owners, by their position; the admission
  // publishes in place of the continuation it takes over, or into a new
  // slot (a free one, else an evicted victim's); a fork never in its
  // source's.
  std::vector<OwnerKey> owners;
  std::vector<PressureOwnerAction> owner_actions;
  std::vector<PressureActionChoice> actions;
  for (const q::PressureVictim& v : candidate.victims) {
    std::optional<std::uint32_t> cell;
    for (std::uint32_t k = 0; k < cached_.size() && !cell; ++k) {
      if (cached_[k] && cached_[k]->handle.slot == v.owner.slot && cached_[k]->handle.generation == v.owner.generation)
        cell = k;
    }
    if (!cell) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(owners.size());
    owners.push_back(resources_.private_owner_key(*cell));
    owner_actions.push_back({id, v.disposition, 1, 0});
    actions.push_back(private_pressure_action(id, owners.back(), v.disposition, &cached_.at(*cell)->summary,
                                              v.checkpoint_drops));
    relief_.state_image_moves += v.state_actions.empty() ? 0 : 1;
    relief_.checkpoint_drops += v.checkpoint_drops.size();
    // A move that first releases Host copies gives them up too.
    relief_.host_copy_releases += v.disposition == kHostCopies || v.kv_host_bytes != 0 ? 1 : 0;
  }
  std::vector<PressureActionChoice> shared_actions;
  for (const q::SharedPressureVictim& v : candidate.shared_victims) {
    std::optional<std::uint32_t> slot;
    for (const std::uint32_t s : live_shared()) {
      const q::SharedPrefixHandle h = shared_handle(s);
      if (h.slot == v.owner.slot && h.generation == v.owner.generation) slot = s;
    }
    if (!slot) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(owners.size());
    owners.push_back(resources_.shared_owner_key(*slot));
    owner_actions.push_back({id, v.disposition, 1, 0});
    shared_actions.push_back(
        shared_pressure_action(id, owners.back(), v.disposition, resources_.shared_publication(*slot).checkpoint));
  }
  const DestinationCandidate row{0, keeps_source ? std::nullopt : source_cell, shared_source};
  const PublicationPath path = shared_source ? PublicationPath::Fork : PublicationPath::Own;
  const std::optional<std::uint32_t> cell =
      admission_destination(std::span(&row, 1), resources_, owners, 0, path, owner_actions);
  if (!cell) return std::nullopt;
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
  // The schedule the candidate was sealed with completed the identity.
  choice.identity = identity_;
  planned_ = Planned{publication_order,        std::move(choice), std::move(candidate), source_cell,
                     shared_source.has_value(), std::move(captures), keeps_source};
  const q::AdmissionView& summary = planned_->candidate.assessment.summary();
  return AdmissionPlan{
      ready_status(planned_->candidate),
      AdmissionChoice{{plan.admission_view().prompt_tokens, summary.resume_frontier, summary.reuse_path},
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
  t.main_kv_pages_to_host = saturating_add(t.main_kv_pages_to_host, c.main_kv_pages_to_host);
  t.main_kv_pages_restored = saturating_add(t.main_kv_pages_restored, c.main_kv_pages_restored);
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
