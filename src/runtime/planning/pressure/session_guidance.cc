// Guidance: how far a choice vector is from fitting, without composing a
// plan: the shortfall it leaves, the short classes, a normalized shortfall
// and a lower bound on the single-owner steps still needed.
#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "runtime/planning/pressure/planning_session.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

using models::qwen3_5::ContextResources;

// One resource class counted as entirely short, in fixed point with 20 fraction bits.
constexpr std::uint64_t kWholeClass = std::uint64_t{1} << 20;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The order matters: evaluate_guidance treats index 5 as the Host KV class, and shortfall,
// capacity and gain arrays are compared index by index.
std::array<std::uint64_t, 6> fields(const ContextResources& r) noexcept {
  return {r.lanes, r.state_images, r.main_kv_pages, r.backend_kv_pages, r.host_state_images, r.host_kv_bytes};
}

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  if (b > kU32Max - a) throw std::overflow_error("pressure guidance resource sum overflow");
  return a + b;
}

// Sums that feed the shortfall throw on overflow, whereas the action and transfer totals saturate.
// A clipped sum here would give a wrong shortfall.
ContextResources add_checked(const ContextResources& a, const ContextResources& b) {
  if (b.host_kv_bytes > std::numeric_limits<std::uint64_t>::max() - a.host_kv_bytes)
    throw std::overflow_error("pressure guidance Host KV sum overflow");
  return {add_u32(a.lanes, b.lanes),
          add_u32(a.state_images, b.state_images),
          add_u32(a.main_kv_pages, b.main_kv_pages),
          add_u32(a.backend_kv_pages, b.backend_kv_pages),
          add_u32(a.host_state_images, b.host_state_images),
          a.host_kv_bytes + b.host_kv_bytes};
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// (s * 2^20) / c rounded up, for s < c and s < 2^44: no overflow.
std::uint64_t class_term(std::uint64_t s, std::uint64_t c, bool host) noexcept {
  // A shortage of 3 out of a capacity of 8 gives 393,216, three eighths of 2^20. A shortage at or
  // above the capacity, or a capacity of 0, counts as the whole class.
  const bool partial = c != 0 && s < c && (!host || s < (std::uint64_t{1} << 44));
  return partial ? std::max<std::uint64_t>(1, ceil_div(s << 20, c)) : kWholeClass;
}

void add_transfers(MaterializationCostInput& input, const PressureOwnerTarget& option) {
  const std::array<models::qwen3_5::TransferWork, 3> work = option_transfer_work(option);
  for (std::size_t d = 0; d < 3; ++d) {
    // The same work is added to both t1 and t2, on top of what the candidate's own cost input
    // already holds.
    for (auto* triple : {&input.t1, &input.t2}) {
      (*triple)[d].bytes = saturating_add((*triple)[d].bytes, work[d].bytes);
      (*triple)[d].operations = saturating_add_u32((*triple)[d].operations, work[d].operations);
    }
  }
}

}  // namespace

// Adds up what the chosen options free and what they need, kept apart so that the shortfall can be
// computed from both.
PressurePlanningSession::Sums PressurePlanningSession::guidance_sums(
    std::uint32_t candidate, std::span<const std::uint16_t> choices,
    std::optional<std::uint32_t> override_position, const PressureOwnerTarget* override_option) const {
  Sums sums;
  const Candidate& c = candidates_.at(candidate);
  for (std::uint32_t p = 0; p < choices.size(); ++p) {
    const Victim& victim = c.victims.at(p);
    const PressureOwnerTarget* option = nullptr;
    // An empty override matches no position. A null option at the overridden position means no
    // choice there: choices 2, 0, 1 with position 0 overridden by null count only the third
    // victim. The replaced choice is not read.
    if (override_position == p) {
      option = override_option;
    } else {
      if (choices[p] > victim.options.size())
        throw std::logic_error("pressure target guidance owner choice is invalid");
      if (choices[p] != 0) option = &victim.options[choices[p] - 1];
    }
    if (option == nullptr) continue;
    sums.released = add_checked(sums.released, option->freed);
    sums.required = add_checked(sums.required, option->required);
  }
  return sums;
}

ContextResources PressurePlanningSession::shortfall_of(std::uint32_t candidate, const Sums& sums) const {
  ContextResources s = program_.shortfall(candidate, sums.released, sums.required);
  // The Host KV the candidate is already known to lack is a floor, so freeing other resources
  // cannot make that class look covered. expand_target applies the same floor to an identity
  // target.
  s.host_kv_bytes = std::max(s.host_kv_bytes, program_.candidate_view(candidate).lacking_host_kv_bytes);
  return s;
}

ContextResources PressurePlanningSession::guidance_resources(std::uint32_t candidate,
                                                             std::span<const std::uint16_t> choices) const {
  return shortfall_of(candidate, guidance_sums(candidate, choices, std::nullopt, nullptr));
}

GuidanceEvaluation PressurePlanningSession::evaluate_guidance(std::uint32_t candidate,
                                                              std::span<const std::uint16_t> choices,
                                                              std::optional<std::uint32_t> override_position,
                                                              const PressureOwnerTarget* override_option,
                                                              std::uint32_t ordinal) {
  prepare_candidate(candidate);
  const Candidate& c = candidates_[candidate];
  // There must be one choice per victim, because the loops below use one position for both lists.
  if (choices.size() != c.victims.size()) throw std::logic_error("pressure target victim domain changed");
  const SessionCandidateView view = program_.candidate_view(candidate);
  GuidanceEvaluation g;
  g.candidate_id = c.id;
  g.target_ordinal = ordinal;
  g.reuse_path = view.reuse_path;
  g.cost_input = view.cost_input;
  // These lists are session members reused by each evaluation, so one evaluation's contents are
  // gone from them when the next begins.
  summaries_.clear();
  dropped_.clear();
  restore_work_.clear();
  for (std::uint32_t p = 0; p < choices.size(); ++p) {
    const Victim& victim = c.victims[p];
    if (victim.owner >= owners_.size() || choices[p] > victim.options.size())
      throw std::logic_error("pressure target guidance owner choice is invalid");
    // Follows the same override rule as guidance_sums, so that the action totals and the shortfall
    // describe the same combination.
    const PressureOwnerTarget* option = override_position == p
                                            ? override_option
                                            : (choices[p] != 0 ? &victim.options[choices[p] - 1] : nullptr);
    if (option == nullptr) continue;
    add_transfers(g.cost_input, *option);
    const std::uint32_t count = option_action_count(*option);
    g.total_actions = saturating_add_u32(g.total_actions, count);
    g.total_dropped_checkpoints =
        saturating_add_u32(g.total_dropped_checkpoints, option->checkpoint_inventory);
    const SessionOwnerId owner = owners_[victim.owner];
    summaries_.push_back({owner.id, owner.shared, option->whole_owner, count, option->checkpoint_inventory,
                          option->row.entry});
    for (const models::qwen3_5::CheckpointKey& key : option->checkpoint_drops)
      dropped_.push_back({owner.id, owner.shared, key, 0});
    RestoreWorkRecord restore{owner.id, owner.shared, {}};
    const std::array<models::qwen3_5::TransferWork, 3> work = option_transfer_work(*option);
    // Only slot 1 is filled, from entry 0 of the option's transfer work.
    restore.work[1] = work[0];
    restore_work_.push_back(restore);
    const bool moves = std::any_of(work.begin(), work.end(),
                                   [](const models::qwen3_5::TransferWork& w) { return w.bytes != 0; });
    const bool acts = !option->state_actions.empty() || !option->main_kv_actions.empty() ||
                      !option->backend_kv_actions.empty();
    // One option that acts on state or KV without moving bytes, and does not take the whole owner,
    // is enough to clear simple for the entire combination.
    if (option->whole_owner == 0 && acts && !moves) g.simple = 0;
  }
  g.actions = summaries_;
  g.dropped = dropped_;
  g.restore_work = restore_work_;
  const ContextResources s =
      shortfall_of(candidate, guidance_sums(candidate, choices, override_position, override_option));
  const std::array<std::uint64_t, 6> sf = fields(s);
  const std::array<std::uint64_t, 6> cap = fields(program_.capacity());
  // The best gain one owner still offers per class: its choice raised to
  // its maximal outcome.
  std::array<std::uint64_t, 6> gain{};
  for (std::uint32_t p = 0; p < choices.size(); ++p) {
    const Victim& victim = c.victims[p];
    // Owners without a maximal outcome, or already at it, have nothing more to offer.
    if (victim.maximal == 0 || choices[p] == victim.maximal) continue;
    const PressureOwnerTarget none{};
    const PressureOwnerTarget& x = choices[p] == 0 ? none : victim.options[choices[p] - 1];
    const PressureOwnerTarget& m = victim.options[victim.maximal - 1];
    const std::array<std::uint64_t, 6> xr = fields(x.required), xf = fields(x.freed);
    const std::array<std::uint64_t, 6> mr = fields(m.required), mf = fields(m.freed);
    for (std::size_t k = 0; k < 6; ++k) {
      // The gain is the maximal outcome's freed minus required, less the same for the current
      // choice, rearranged so that unsigned values never go negative. Current freed 2 and required
      // 1 against maximal freed 10 and required 3 give 11 - 5 = 6.
      const std::uint64_t up = saturating_add(xr[k], mf[k]);
      const std::uint64_t down = saturating_add(xf[k], mr[k]);
      gain[k] = std::max(gain[k], up > down ? up - down : 0);
    }
  }
  for (std::size_t k = 0; k < 6; ++k) {
    if (sf[k] == 0) continue;
    ++g.short_classes;
    g.normalized_shortfall = saturating_add(g.normalized_shortfall, class_term(sf[k], cap[k], k == 5));
    // A shortage of 25 with a best gain of 10 needs at least 3 steps. If no owner can gain in a
    // short class, the count is the 32-bit maximum, marking it as out of reach.
    const std::uint64_t steps =
        gain[k] == 0 ? kU32Max : std::min<std::uint64_t>(ceil_div(sf[k], gain[k]), kU32Max);
    // The largest count is kept instead of the sum, because one step may help several classes:
    // classes needing 3 and 2 steps give 3.
    g.steps = std::max(g.steps, static_cast<std::uint32_t>(steps));
  }
  g.shortfall = s;
  // A Host KV lack recorded by the candidate view marks the result as inexact.
  g.inexact = view.lacking_host_kv_bytes != 0 ? 1 : 0;
  return g;
}

GuidanceEvaluation PressurePlanningSession::apply_guidance(PressureTargetRef ref) {
  check_current(ref, "pressure target guidance is stale or conflicts with expansion");
  const Target target = targets_[ref.ordinal];
  GuidanceEvaluation g =
      evaluate_guidance(target.candidate, span_of(target), std::nullopt, nullptr, ref.ordinal);
  // For an assessed target the recorded shortfall is compared with the estimate from its choices,
  // and a difference marks the guidance inexact. The returned shortfall remains the estimate.
  if (target.assessed != 0 && !(target.shortfall == guidance_resources(target.candidate, span_of(target))))
    g.inexact = 1;
  return g;
}

// Fills out with the outcomes one victim could take next. The current choice may be among them, so
// list_options and expand_target filter it out themselves.
void PressurePlanningSession::owner_successors(std::uint32_t candidate, std::uint32_t position,
                                               const ContextResources& basis,
                                               const PressureOwnerTarget* current,
                                               std::vector<PressureOwnerTarget>& out) const {
  const Candidate& c = candidates_.at(candidate);
  if (position >= c.victims.size() || c.victims[position].owner >= owners_.size())
    throw std::out_of_range("pressure successor owner index is invalid");
  const Victim& victim = c.victims[position];
  // The caller's vector is reused, so results from the previous victim must go first.
  out.clear();
  program_.successor_outcomes(candidate, owners_[victim.owner], basis, current, out);
  if (victim.maximal == 0 || victim.maximal > victim.options.size())
    throw std::logic_error("eligible pressure owner has no maximal outcome");
  const PressureOwnerTarget& maximal = victim.options[victim.maximal - 1];
  // The maximal outcome is added when the program did not propose it, and not twice when it did.
  // The strongest step is thus on offer at each call, which matches the gains evaluate_guidance
  // assumes.
  if (std::find(out.begin(), out.end(), maximal) == out.end()) out.push_back(maximal);
}

}  // namespace drelix::runtime
