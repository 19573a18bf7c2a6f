// The admission identity the planner records of each admission, and the
// shared-capture schedule of a planned admission.
#include <algorithm>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/program_core.h"
#include "runtime/planning/context_planner.h"
#include "runtime/planning/pressure/shared_capture_schedule.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

std::optional<PrefixKey> key_at(const q::RequestPlan& plan, std::uint32_t position) {
  const std::optional<q::ShortlistEntry> entry = plan.shortlist_entry(position);
  if (!entry) return std::nullopt;
  return PrefixKey{entry->prefix_hash.h0, entry->prefix_hash.h1, entry->position, entry->identity_flags};
}

q::CheckpointSelector selector_of(const q::CheckpointKey& key) {
  return q::CheckpointSelector{key.kind, key.frontier, key.ordinal};
}

}  // namespace

void ProgramCore::start_identity(const q::RequestPlan& plan, const q::frontend::PromptCachePlan& cache,
                                 std::uint64_t publication_order) {
  SessionKeyRecord session;
  session.present = cache.has_session_key;
  session.length = cache.session_key_length;
  session.bytes = cache.session_key;
  const SessionHashes hashes = admission_session_hashes(session, publication_order);
  identity_ = AdmissionIdentity{hashes.a, hashes.b, {}, {}, std::nullopt};
  for (const q::frontend::PlannedCacheMarker& marker : cache.markers) {
    if (marker.kind != 0) continue;
    if (const std::optional<PrefixKey> key = key_at(plan, marker.token)) identity_.add_marker_key(*key);
  }
}

void ProgramCore::note_matched(const q::RequestPlan& plan, std::uint32_t frontier) {
  if (const std::optional<PrefixKey> key = key_at(plan, frontier)) identity_.add_matched_key(*key);
}

void ProgramCore::select_shared_captures(const q::RequestPlan& plan,
                                         const q::frontend::FrontendPrompt& prompt) {
  Planned& planned = *planned_;
  q::PressurePlanningCandidate& candidate = planned.candidate;
  const std::uint32_t reused =
      candidate.assessment.empty() ? 0 : candidate.assessment.summary().resume_frontier;
  identity_.chosen = reused == 0 ? std::nullopt : key_at(plan, reused);
  planned.choice.identity = identity_;
  planned.captures.clear();
  if (resources_.shared_slots() == 0 || candidate.assessment.empty()) return;

  std::vector<SharedCaptureMarker> markers;
  for (const q::frontend::PlannedCacheMarker& m : plan.cache_plan().markers) {
    markers.push_back(
        {m.kind, m.evidence, m.token, key_at(plan, m.token), plan.capture_opportunity_at(m.token)});
  }
  const std::vector<std::uint32_t> live = live_shared();
  std::vector<PrefixKey> published;
  for (const std::uint32_t s : live) published.push_back(resources_.shared_publication(s).checkpoint.prefix);
  SharedCandidateContext context;
  context.reused_tokens = reused;
  if (planned.source_cell) context.own_source_key = identity_.chosen;
  context.published = published;
  context.free_shared_slots = resources_.vacant_shared_slots();
  const PressureHistory& history = resources_.history();
  const ContextCostModel& model = resources_.cost_profile().model;
  const std::vector<PreparedSharedCandidate> prepared =
      prepare_shared_candidates(markers, context, identity_, history, model);
  if (prepared.empty()) return;

  // The cached checkpoints as they stand: no action touches them, so each
  // keeps its recovery cost.
  std::vector<PortfolioPolicy> policies;
  std::vector<PortfolioCheckpoint> checkpoints;
  const auto add_checkpoint = [&](std::uint32_t owner, const q::CheckpointSummary& c, std::uint64_t cost) {
    const std::uint64_t value = model.prefill_cost(c.rebuild_work);
    checkpoints.push_back({owner, history.find_outcome_slot(c.prefix, identity_), value, cost, cost});
  };
  for (std::uint32_t cell = 0; cell < cached_.size(); ++cell) {
    if (!cached_[cell] || cell == planned.source_cell ||
        !resources_.is_live_retained(resources_.private_owner_key(cell))) {
      continue;
    }
    const Cached& cached = *cached_[cell];
    const auto owner = static_cast<std::uint32_t>(policies.size());
    policies.push_back({owner, retention_weight(cached.retention), 0});
    const auto add = [&](const q::CheckpointSummary& c) {
      add_checkpoint(owner, c,
                     model.cheapest_recovery_cost(
                         program_.checkpoint_recovery_alternatives(cached.handle, selector_of(c.key))));
    };
    if (cached.summary.endpoint) add(*cached.summary.endpoint);
    if (cached.summary.rewrite) add(*cached.summary.rewrite);
    for (const q::CheckpointSummary& anchor : cached.summary.long_anchors) add(anchor);
  }
  for (const std::uint32_t s : live) {
    const SharedPublicationRecord& shared = resources_.shared_publication(s);
    const auto owner = static_cast<std::uint32_t>(policies.size());
    policies.push_back({owner, 0, static_cast<std::uint8_t>(shared.probation ? 1 : 0)});
    add_checkpoint(owner, shared.checkpoint,
                   model.cheapest_recovery_cost(program_.shared_checkpoint_recovery_alternatives(
                       shared_handle(s), selector_of(shared.checkpoint.key))));
  }

  const std::uint64_t base = model.prefill_cost(candidate.assessment.impl()->remaining_work);
  SharedCaptureScheduleInput input;
  input.prepared = prepared;
  input.base_policies = policies;
  input.base_checkpoints = checkpoints;
  input.shared_slots = resources_.shared_slots();
  input.free_shared_slots = context.free_shared_slots;
  input.extra_cost = [&](std::span<const std::uint32_t> positions) -> std::uint64_t {
    const std::uint64_t projected =
        model.prefill_cost(program_.project_shared_capture(candidate, prompt, positions));
    return projected > base ? projected - base : 0;
  };
  const std::vector<std::uint32_t> schedule = choose_shared_capture_schedule(input);
  if (schedule.empty()) return;
  program_.select_shared_capture(candidate, prompt, schedule);
  for (const std::uint32_t frontier : schedule) {
    const auto c = std::find_if(prepared.begin(), prepared.end(),
                                [&](const PreparedSharedCandidate& p) { return p.position == frontier; });
    planned.captures.push_back({frontier, c == prepared.end() ? std::uint8_t{0} : c->flags});
  }
}

}  // namespace drelix::runtime

namespace drelix::runtime {

std::optional<ProgramCore::CapturePressure> ProgramCore::plan_capture_pressure(
    const q::CaptureOffer& offer, const std::optional<q::LongAnchorReplacement>& replacement) {
  const q::SequenceStorage& storage = program_.impl()->storage();
  const PressureHistory& history = resources_.history();
  const ContextCostModel& model = resources_.cost_profile().model;
  const std::vector<std::uint32_t> live = live_shared();
  const bool vacant = resources_.free_shared_slot().has_value();
  // A publication no request holds may give way.
  const auto idle = [&](std::uint32_t s) {
    return resources_.is_shared_pressure_owner(resources_.shared_owner_key(s)) &&
           storage.shared_prefix(shared_handle(s).slot).pin_count == 0;
  };
  // The slots the capture could fill: the vacant one, else (in demand) each
  // publication no request holds, which it would replace.
  std::vector<std::optional<std::uint32_t>> options;
  if (vacant) {
    options.push_back(std::nullopt);
  } else {
    for (const std::uint32_t s : live) {
      if (idle(s)) options.push_back(s);
    }
  }
  if (options.empty()) return std::nullopt;
  std::vector<q::SharedPrefixHandle> handles(resources_.shared_slots());
  for (const std::uint32_t s : live) handles[s] = shared_handle(s);
  const auto handle_of = [&](const std::optional<std::uint32_t>& s) {
    return s ? &handles[*s] : nullptr;
  };
  const q::CaptureAssessment first = program_.assess_capture(offer, nullptr, handle_of(options[0]), replacement, true);
  if (!first.captures_shared || !first.resources || (vacant && first.fits)) return std::nullopt;
  if ((first.marker_evidence & 3u) == 0 && history.count_history_identities(first.key) <= 1)
    return std::nullopt;

  std::optional<CapturePressure> best;
  CaptureValuation best_value;
  for (std::size_t o = 0; o < options.size(); ++o) {
    const std::optional<std::uint32_t> replaced = options[o];
    const q::CaptureAssessment a =
        o == 0 ? first : program_.assess_capture(offer, nullptr, handle_of(replaced), replacement, true);
    if (!a.captures_shared || !a.resources) continue;
    CaptureOwners owners = capture_owners(replaced);
    CapturePlanningInput input;
    input.shared_possible = true;
    input.policies = owners.policies;
    input.checkpoints = owners.checkpoints;
    input.checkpoint_keys = owners.keys;
    input.action_effects = owners.effects;
    input.replaces_owner = replaced.has_value();
    input.replaced_owner = owners.candidates;
    input.capture_flags = a.marker_evidence;
    input.demand_mask = history.outcome_group_mask(a.key);
    input.prefill_cost = model.prefill_cost(a.rebuild_work);
    input.recovery_cost = model.cheapest_recovery_cost(a.recovery_alternatives);
    input.own_transfer_cost = model.transfer_list_cost(a.transfers);
    for (std::uint32_t l = 0; l < sequences_.size(); ++l)
      input.waiting_requests += l != offer.lane && sequences_[l];
    input.option_ordinal = replaced ? *replaced + 1 : 0;
    input.step_budget = std::max<std::uint32_t>(1, 4096 / static_cast<std::uint32_t>(options.size()));
    const q::ContextResources requirement = a.resources->net_requirement;
    // What stays free beside the capture, which the actions' Host copies may
    // take before they add to the shortfall.
    const q::ContextResources headroom = q::resource_shortfall(
        program_.capacity_totals(), q::add_context_resources(storage.resource_usage(), requirement));
    SummaryCaptureProgram session_owners(storage.resource_deficit(requirement), headroom,
                                         std::move(owners.options));
    const CapturePlan plan =
        capture_planner_.plan_shared_capture(session_owners, session_owners.owner_ids(), model, input);
    // Better: a larger net gain, then the smaller option ordinal.
    if (!plan.present || (best && (plan.valuation.net_gain < best_value.net_gain ||
                                   (plan.valuation.net_gain == best_value.net_gain &&
                                    plan.option_ordinal >= best->option_ordinal)))) {
      continue;
    }
    CapturePressure pressure;
    pressure.plan.frontier = a.frontier;
    pressure.plan.epoch = program_.epoch();
    pressure.plan.requirement = requirement;
    pressure.record.lane = offer.lane;
    pressure.option_ordinal = plan.option_ordinal;
    pressure.verdicts = plan.verdicts;
    pressure.replaced = replaced;
    // The sealed target's actions, one per acting owner: a private owner's
    // entry names its cell and what it does; a shared one is released.
    const auto entries = static_cast<std::uint32_t>(owners.entries.problem.owners.size());
    for (const OwnerActionSummary& action : plan.actions) {
      if (action.action >= entries) {
        const std::uint32_t slot = owners.shared.at(action.action - entries);
        pressure.plan.shared_victims.push_back(handles[slot]);
        pressure.record.shared_actions.push_back({action.owner_id, resources_.shared_owner_key(slot), 1});
        continue;
      }
      const std::uint32_t cell = owners.entries.owner_cells.at(action.action);
      const std::uint8_t disposition = owners.entries.owner_dispositions.at(action.action);
      pressure.plan.private_victims.push_back({cached_.at(cell)->handle, disposition,
                                               owners.entries.owner_state_actions.at(action.action),
                                               owners.entries.owner_drops.at(action.action)});
      pressure.record.private_actions.push_back({action.owner_id, resources_.private_owner_key(cell), disposition});
    }
    best = std::move(pressure);
    best_value = plan.valuation;
  }
  // A vacant slot the capture fits needs no plan; a plan without victims or
  // a replacement changes nothing.
  if (best && best->plan.private_victims.empty() && best->plan.shared_victims.empty() && !best->replaced)
    return std::nullopt;
  return best;
}

void ProgramCore::adopt_capture(const q::CaptureOutcome& outcome,
                                const std::optional<CapturePressure>& pressure) {
  const std::size_t private_count = pressure ? pressure->record.private_actions.size() : 0;
  const std::size_t shared_count = pressure ? pressure->record.shared_actions.size() : 0;
  if (outcome.shared_victims_released.size() != shared_count)
    throw std::logic_error("active capture result is not pressure-action aligned");
  if (outcome.private_victims_released.size() != private_count ||
      outcome.private_victims_committed.size() != private_count ||
      outcome.private_victim_summaries.size() != private_count)
    throw std::logic_error("active capture result is not pressure-action aligned");
  CaptureResult result;
  result.published = outcome.status == q::CaptureStatus::published;
  for (std::size_t k = 0; k < private_count; ++k) {
    const bool released = outcome.private_victims_released[k] != 0;
    const bool committed = outcome.private_victims_committed[k] != 0;
    std::uint32_t lost = 0;
    const std::optional<Cached>& cached = cached_.at(pressure->record.private_actions[k].key.slot);
    if (released && cached) {
      lost = (cached->summary.endpoint ? 1u : 0u) + (cached->summary.rewrite ? 1u : 0u) +
             static_cast<std::uint32_t>(cached->summary.long_anchors.size());
    } else if (committed) {
      lost = static_cast<std::uint32_t>(pressure->plan.private_victims[k].checkpoint_drops.size());
    }
    result.private_owners.push_back({committed, released, lost});
  }
  for (const std::uint8_t released : outcome.shared_victims_released)
    result.shared_owners.push_back({released != 0, released != 0, std::nullopt});
  result.replaced = pressure && pressure->replaced && outcome.replacement_released != 0;
  if (result.published && outcome.shared_prefix && outcome.shared_summary) {
    const q::SharedPrefixHandle& h = *outcome.shared_prefix;
    result.publication = SharedPublication{outcome.shared_summary->checkpoint, {h.slot, h.generation}};
  }
  resources_.adopt_capture_result(result);  // checks everything before it applies
  for (std::size_t k = 0; k < result.private_owners.size(); ++k) {
    std::optional<Cached>& cached = cached_.at(pressure->record.private_actions[k].key.slot);
    if (result.private_owners[k].released) {
      cached.reset();
    } else if (result.private_owners[k].committed && cached && outcome.private_victim_summaries[k]) {
      // It keeps its slot, with what it can still resume from and where.
      cached->summary = *outcome.private_victim_summaries[k];
    }
  }
}

}  // namespace drelix::runtime
