// A shared capture under pressure, on the engine's side: which slot it
// fills and which cached owners give way for it (planned over a capture
// planning session and checked against the plan's checkpoint verdicts
// before anything is reserved), and the adoption of its outcome.
#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "runtime/engine/action_results.h"
#include "runtime/engine/capture_victims.h"
#include "runtime/engine/pressure_victims.h"
#include "runtime/engine/program_core.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

bool key_less(const q::CheckpointKey& a, const q::CheckpointKey& b) {
  return std::tie(a.kind, a.frontier, a.ordinal) < std::tie(b.kind, b.frontier, b.ordinal);
}

// Whether a sealed row names `owner` with `disposition` and drops exactly
// `drops` (in any order).
bool same_victim_row(const q::PressureVictim& row, const q::ContinuationHandle& owner, std::uint8_t disposition,
                     std::vector<q::CheckpointKey> drops) {
  std::vector<q::CheckpointKey> named = row.checkpoint_drops;
  std::sort(named.begin(), named.end(), key_less);
  std::sort(drops.begin(), drops.end(), key_less);
  return row.owner == owner && row.disposition == disposition && named == drops;
}

}  // namespace

std::optional<ProgramCore::CapturePressure> ProgramCore::plan_capture_pressure(
    const q::CaptureOffer& offer, const std::optional<q::LongAnchorReplacement>& replacement) {
  const PressureHistory& history = resources_.history();
  const ContextCostModel& model = resources_.cost_profile().model;
  const std::vector<std::uint32_t> live = live_shared();
  const bool vacant = resources_.free_shared_slot().has_value();
  // A publication no request holds may give way.
  const auto idle = [&](std::uint32_t s) {
    return resources_.is_shared_pressure_owner(resources_.shared_owner_key(s));
  };
  // The slots the capture could fill: the lowest vacant one first, then, in
  // demand, each publication no request holds, which it would replace.
  std::vector<std::optional<std::uint32_t>> options;
  if (vacant) options.push_back(std::nullopt);
  std::vector<std::uint32_t> replaceable;
  for (const std::uint32_t s : live) {
    if (idle(s)) replaceable.push_back(s);
  }
  if (!vacant && replaceable.empty()) return std::nullopt;
  std::vector<q::SharedPrefixHandle> handles(resources_.shared_slots());
  for (const std::uint32_t s : live) handles[s] = shared_handle(s);
  const auto handle_of = [&](const std::optional<std::uint32_t>& s) { return s ? &handles[*s] : nullptr; };
  const std::optional<std::uint32_t> first_slot =
      vacant ? std::nullopt : std::optional<std::uint32_t>(replaceable.front());
  const q::CaptureAssessment first = program_.assess_capture(offer, nullptr, handle_of(first_slot), replacement, true);
  // Without demand only a vacant slot may take the capture, displacing no
  // one: nothing to plan. A vacant slot the capture fits needs no plan.
  if (!first.captures_shared || !first.resources || (vacant && first.fits)) return std::nullopt;
  if ((first.marker_evidence & 3u) == 0 && history.count_history_identities(first.key) <= 1)
    return std::nullopt;
  for (const std::uint32_t s : replaceable) options.push_back(s);
  // The capturing request is among the waiting ones the engine counted.
  const std::uint32_t waiting = waiting_requests_ > 0 ? waiting_requests_ - 1 : 0;

  std::optional<CapturePressure> best;
  CapturePlan best_plan;
  for (std::size_t o = 0; o < options.size(); ++o) {
    const std::optional<std::uint32_t> replaced = options[o];
    const q::CaptureAssessment a = replaced == first_slot
                                       ? first
                                       : program_.assess_capture(offer, nullptr, handle_of(replaced), replacement, true);
    if (!a.captures_shared || !a.resources) continue;
    const CaptureOwners owners = capture_owners(replaced);
    if (owners.private_ids.size() != owners.private_handles.size() ||
        owners.shared_ids.size() != owners.shared_handles.size())
      throw std::logic_error("capture owner has no planning ID");
    CapturePlanningInput input;
    input.shared_possible = true;
    input.policies = owners.policies;
    input.checkpoints = owners.checkpoints;
    input.checkpoint_keys = owners.keys;
    input.replaces_owner = owners.replaced_id.has_value();
    input.replaced_owner = owners.replaced_id.value_or(0);
    input.capture_flags = a.marker_evidence;
    input.demand_mask = history.outcome_group_mask(a.key);
    input.prefill_cost = model.prefill_cost(a.rebuild_work);
    input.recovery_cost = model.cheapest_recovery_cost(a.recovery_alternatives);
    input.own_transfer_cost = model.transfer_list_cost(a.transfers);
    input.waiting_requests = waiting;
    input.option_ordinal = replaced ? *replaced + 1 : 0;
    input.step_budget = std::max<std::uint32_t>(1, 4096 / static_cast<std::uint32_t>(options.size()));
    // The search runs over the Program's owner side for these owners.
    q::CapturePressurePlanning planning = program_.start_capture_pressure_planning(
        a, owners.private_handles, owners.private_ids, owners.shared_handles, owners.shared_ids);
    CapturePlan plan = capture_planner_.plan_shared_capture(planning, model, input);
    if (!better_capture_plan(plan, best ? &best_plan : nullptr)) continue;
    if (plan.sealed.candidate.empty()) throw std::logic_error("selected shared capture has no pressure plan");
    CapturePressure pressure;
    pressure.record.lane = offer.lane;
    pressure.option_ordinal = plan.option_ordinal;
    pressure.replaced = replaced;
    // The sealed candidate holds one victim row per acting owner, in the
    // target's order, written at sealing: the record takes each owner's
    // disposition from its row. Each row must name the owner the action
    // does, and the checkpoints a private one gives up must be the plan's
    // verdicts, checked before anything is reserved.
    const q::CapturePressurePlan& rows = *plan.sealed.candidate.impl();
    const auto privates = static_cast<std::uint32_t>(owners.private_cells.size());
    std::size_t next_private = 0;
    std::size_t next_shared = 0;
    for (const OwnerActionSummary& action : plan.actions) {
      const std::uint32_t id = action.owner_id;
      const bool shared = action.shared != 0;
      if (shared ? id < privates || id - privates >= owners.shared_slots.size() : id >= privates)
        throw std::logic_error("shared capture pressure owner ID is invalid");
      const bool whole = action.evicts_whole_owner != 0;
      if (shared) {
        const std::uint32_t slot = owners.shared_slots[id - privates];
        const SharedPublicationRecord& publication = resources_.shared_publication(slot);
        capture_checkpoint_victims({id, whole, 0, nullptr, publication.checkpoint.key}, plan.verdicts);
        if (next_shared >= rows.shared_victims.size() ||
            rows.shared_victims[next_shared].owner != handles[slot])
          throw std::logic_error("sealed capture victim rows differ from the selected target");
        const q::SharedPressureVictim& row = rows.shared_victims[next_shared++];
        pressure.record.shared_actions.push_back(shared_pressure_action(
            id, resources_.shared_owner_key(slot), row.disposition, publication.checkpoint));
        continue;
      }
      const std::uint32_t cell = owners.private_cells[id];
      const std::optional<Cached>& cached = cached_.at(cell);
      if (!cached || next_private >= rows.private_victims.size())
        throw std::logic_error("sealed capture victim rows differ from the selected target");
      const q::PressureVictim& row = rows.private_victims[next_private++];
      std::vector<q::CheckpointKey> drops =
          capture_checkpoint_victims({id, whole, static_cast<std::uint32_t>(row.checkpoint_drops.size()),
                                      &cached->summary, std::nullopt},
                                     plan.verdicts);
      if (!same_victim_row(row, cached->handle, row.disposition, drops))
        throw std::logic_error("sealed capture victim rows differ from the selected target");
      pressure.record.private_actions.push_back(private_pressure_action(
          id, resources_.private_owner_key(cell), row.disposition, &cached->summary, drops));
    }
    if (next_private != rows.private_victims.size() || next_shared != rows.shared_victims.size())
      throw std::logic_error("sealed capture victim rows differ from the selected target");
    best_plan.present = true;
    best_plan.valuation = plan.valuation;
    best_plan.option_ordinal = plan.option_ordinal;
    best_plan.target_ordinal = plan.target_ordinal;
    pressure.plan = std::move(plan.sealed);
    best = std::move(pressure);
  }
  // A vacant slot the capture fits needs no plan; a plan without victims or
  // a replacement changes nothing.
  if (best && best->record.private_actions.empty() && best->record.shared_actions.empty() && !best->replaced)
    return std::nullopt;
  return best;
}

void ProgramCore::adopt_capture(const q::CaptureOutcome& outcome,
                                const std::optional<CapturePressure>& pressure) {
  static const CaptureRecord kNoPressure;
  const CaptureRecord& actions = pressure ? pressure->record : kNoPressure;
  const std::size_t private_count = actions.private_actions.size();
  const std::size_t shared_count = actions.shared_actions.size();
  // The Program reports its victims in the order of the actions.
  if (outcome.shared_victims_released.size() != shared_count ||
      outcome.shared_victims_committed.size() != shared_count ||
      outcome.shared_victim_checkpoints.size() != shared_count ||
      outcome.private_victims_released.size() != private_count ||
      outcome.private_victims_committed.size() != private_count ||
      outcome.private_victim_summaries.size() != private_count)
    throw std::logic_error("active capture result is not pressure-action aligned");
  CaptureResult result;
  result.status = static_cast<std::uint8_t>(outcome.status);
  result.continuation = outcome.continuation;
  for (std::size_t k = 0; k < private_count; ++k) {
    result.private_owners.push_back(private_action_result(
        actions.private_actions[k], outcome.private_victims_committed[k] != 0,
        outcome.private_victims_released[k] != 0, outcome.private_victim_summaries[k]));
  }
  for (std::size_t k = 0; k < shared_count; ++k) {
    // The Program reports what each publication holds afterwards.
    const bool released = outcome.shared_victims_released[k] != 0;
    const bool committed = outcome.shared_victims_committed[k] != 0;
    result.shared_owners.push_back(
        shared_action_result(actions.shared_actions[k], committed, released, outcome.shared_victim_checkpoints[k]));
  }
  result.replaced = pressure && pressure->replaced && outcome.replacement_released != 0;
  if (result.published() && outcome.shared_prefix && outcome.shared_summary) {
    const q::SharedPrefixHandle& h = *outcome.shared_prefix;
    result.publication = SharedPublication{outcome.shared_summary->checkpoint, {h.slot, h.generation}};
  }
  // Checks everything before it applies, then releases the Program's
  // transaction.
  const std::uint8_t adopted = resources_.adopt_capture_result(
      result, program_.has_context_transaction(), [this] { program_.release_context_transaction(); });
  add_transaction_counters(outcome.counters);
  const std::vector<TransferObservation> timed = observations_of(outcome.observations);
  capture_observations_.insert(capture_observations_.end(), timed.begin(), timed.end());
  std::uint64_t& ended =
      adopted == 1 ? transaction_totals_.captures_published : transaction_totals_.captures_aborted;
  ended = saturating_add(ended, 1);
  for (std::size_t k = 0; k < private_count; ++k) {
    const PressureOwnerResult& r = result.private_owners[k];
    std::optional<Cached>& cached = cached_.at(actions.private_actions[k].key.slot);
    if (r.committed && r.disposition == 1) {
      cached.reset();
    } else if (r.committed && cached && r.final_summary) {
      // It keeps its slot, with what it can still resume from and where.
      keep_summary(actions.private_actions[k].key.slot, *r.final_summary);
    }
  }
}

}  // namespace drelix::runtime
