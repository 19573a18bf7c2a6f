/*
 * Decides at which prompt positions a request also publishes shared prefixes, in two steps.
 * prepare_shared_candidates filters the markers and prices the ones that remain;
 * choose_shared_capture_schedule then tries their subsets on top of the cached portfolio and keeps
 * the one with the largest gain. Both enforce the same bound on the candidate count, which keeps
 * the subset walk small enough to run whole.
 */
#include "runtime/planning/pressure/shared_capture_schedule.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <stdexcept>

namespace drelix::runtime {

std::vector<PreparedSharedCandidate> prepare_shared_candidates(std::span<const SharedCaptureMarker> markers,
                                                               const SharedCandidateContext& context,
                                                               const AdmissionIdentity& current,
                                                               const PressureHistory& history,
                                                               const ContextCostModel& model) {
  std::vector<PreparedSharedCandidate> prepared;
  for (const SharedCaptureMarker& marker : markers) {
    if (marker.kind != 0 || marker.position < context.reused_tokens || !marker.key) continue;
    const PrefixKey& key = *marker.key;
    // A marker exactly at the reused boundary that carries the resumed checkpoint's own key stays
    // eligible, although a match would otherwise rule it out below.
    const bool own = marker.position == context.reused_tokens && context.own_source_key == key;
    const bool published =
        std::find(context.published.begin(), context.published.end(), key) != context.published.end();
    if (published || (current.matched(key) && !own)) continue;
    const bool forced = (marker.evidence & 3u) != 0;
    const bool in_demand = history.count_history_identities(key) > 1;
    const bool spare = context.free_shared_slots > 0 && (marker.evidence & 12u) != 0;
    if (!forced && !in_demand && !spare) continue;
    if (!marker.rebuild_work)
      throw std::logic_error("prepared shared candidate has no canonical rebuild work");
    // The stored forced flag is wider than the local one: a key counted more than once in the
    // history sets it too, which exempts the candidate from the free-slot limit when subsets are
    // chosen.
    prepared.push_back({marker.position, marker.evidence, history.find_outcome_slot(key, current),
                        model.prefill_cost(*marker.rebuild_work), forced || in_demand});
  }
  if (prepared.size() > kMaxPreparedSharedCandidates)
    throw std::logic_error("prepared shared candidates exceeded the fixed subset bound");
  return prepared;
}

std::vector<std::uint32_t> choose_shared_capture_schedule(const SharedCaptureScheduleInput& input) {
  const std::size_t u = input.prepared.size();
  if (u > kMaxPreparedSharedCandidates)
    throw std::logic_error("prepared shared candidates exceeded the fixed subset bound");
  const auto base_owners = static_cast<std::uint32_t>(input.base_policies.size());
  std::vector<PortfolioPolicy> policies;
  std::vector<PortfolioCheckpoint> checkpoints;
  std::vector<std::uint32_t> positions;
  std::optional<std::uint64_t> best_gain;
  std::vector<std::uint32_t> best;
  // Bit j of mask selects prepared[j]: with three candidates mask runs from 1 to 7, and mask 5
  // takes candidates 0 and 2. The bound of 7 candidates caps the walk at 127 subsets.
  for (std::uint32_t mask = 1; mask < (1u << u); ++mask) {
    const auto members = static_cast<std::uint32_t>(std::popcount(mask));
    if (members > input.shared_slots) continue;
    std::uint32_t unforced = 0;
    for (std::size_t j = 0; j < u; ++j) {
      if ((mask >> j & 1u) != 0 && !input.prepared[j].forced) ++unforced;
    }
    // Forced members may outnumber the free slots, up to shared_slots in all; unforced ones may
    // not.
    if (unforced > input.free_shared_slots) continue;
    policies.assign(input.base_policies.begin(), input.base_policies.end());
    checkpoints.assign(input.base_checkpoints.begin(), input.base_checkpoints.end());
    positions.clear();
    for (std::size_t j = 0; j < u; ++j) {
      if ((mask >> j & 1u) == 0) continue;
      const PreparedSharedCandidate& c = input.prepared[j];
      // The index depends on j, not on the subset: with 4 base policies, mask 5 adds owners 4 and
      // 6.
      const std::uint32_t owner = base_owners + static_cast<std::uint32_t>(j);
      policies.push_back({owner, 0, static_cast<std::uint8_t>((c.flags & 3u) != 0 ? 1 : 0)});
      checkpoints.push_back({owner, c.demand_mask, c.value, c.value, 0});
      positions.push_back(c.position);
    }
    std::sort(positions.begin(), positions.end());
    const PortfolioTotals totals = value_portfolio(policies, checkpoints);
    if (totals.saturated != 0) continue;
    const std::uint64_t extra = input.extra_cost ? input.extra_cost(positions) : 0;
    std::uint64_t spent = 0;
    // With benefit_now 10, weighted_drop 5, extra 20 and benefit_after 50, spent is 35 and gain is
    // 15. A sum that overflows or a benefit_after not above spent drops the subset, so the
    // unsigned subtraction below cannot wrap.
    if (__builtin_add_overflow(totals.benefit_now, totals.weighted_drop, &spent) ||
        __builtin_add_overflow(spent, extra, &spent) || totals.benefit_after <= spent) {
      continue;
    }
    const std::uint64_t gain = totals.benefit_after - spent;
    const bool better = !best_gain || gain > *best_gain ||
                        (gain == *best_gain && (positions.size() < best.size() ||
                                                (positions.size() == best.size() && positions < best)));
    if (better) {
      best_gain = gain;
      best = positions;
    }
  }
  return best;
}

}  // namespace drelix::runtime
