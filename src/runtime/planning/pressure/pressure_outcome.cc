/*
 * Turns outcome records into fixed-length arrays of unsigned integers and orders them by the first
 * element that differs. The pressure and materialization keys end in the same eight placement
 * fields, so ties in cost and impact are broken alike, and the extended and frontier keys put
 * further fields ahead of the pressure key. compare_pressure_outcomes is the exception to plain
 * key order: it may decide on cleared shortage or on cost per unit of shortfall before it falls
 * back on the keys.
 */
#include "runtime/planning/pressure/pressure_outcome.h"

#include <algorithm>

namespace drelix::runtime {
namespace {

// The first unequal position decides and later ones are not read: {5, 9} against {5, 7} gives 1.
// Both arrays have the same length by type, so keys of different kinds cannot be mixed.
template <std::size_t N>
int compare_keys(const std::array<std::uint64_t, N>& a, const std::array<std::uint64_t, N>& b) noexcept {
  for (std::size_t k = 0; k < N; ++k) {
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  }
  return 0;
}

// Reverses the order within 32 bits: 20 becomes 4294967275 and 10 becomes 4294967285, so the
// larger count sorts first.
constexpr std::uint64_t complement(std::uint32_t v) noexcept { return static_cast<std::uint32_t>(~v); }
constexpr std::uint64_t mismatch(std::uint8_t session_match) noexcept { return session_match == 0 ? 1 : 0; }

std::uint64_t shortfall_gain(const PressureOutcome& reference, const PressureOutcome& outcome) noexcept {
  return reference.normalized_shortfall > outcome.normalized_shortfall
             ? reference.normalized_shortfall - outcome.normalized_shortfall
             : 0;
}

// The listed fields as a key, in that order.
template <typename... Field>
constexpr std::array<std::uint64_t, sizeof...(Field)> fields(Field... field) noexcept {
  // The braces forbid narrowing, so passing a signed field fails to compile instead of wrapping
  // into a huge key element.
  return {std::uint64_t{field}...};
}

// `head`, then `tail`.
template <std::size_t H, std::size_t T>
std::array<std::uint64_t, H + T> joined(const std::array<std::uint64_t, H>& head,
                                        const std::array<std::uint64_t, T>& tail) noexcept {
  std::array<std::uint64_t, H + T> out{};
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.begin() + H);
  return out;
}

// The fields every outcome key ends with: what the placement moves and
// recomputes, how much of the request it reuses, then the candidate's order.
template <class Outcome>
std::array<std::uint64_t, 8> placement_tail(const Outcome& o) noexcept {
  // Candidate order and target ordinal come last, so records alike in all other key fields still
  // rank the same way whichever is met first.
  return fields(o.transfer_operations, o.transfer_bytes, o.prefill_tokens, o.vision_patches,
                complement(o.cached_tokens), mismatch(o.session_match), o.candidate_order, o.target_ordinal);
}

// The key of a materialization's outcome led by `cost_ns`: its total cost,
// or on the expansion frontier its critical cost.
template <class Outcome>
MaterializationOutcomeKey materialization_key(const Outcome& o, std::uint64_t cost_ns) noexcept {
  return joined(fields(cost_ns, o.impact_value_sum, o.impact_peak, o.evicted_owners, o.dropped_checkpoints),
                placement_tail(o));
}

}  // namespace

// The fields feasible, inexact and destination_available do not enter the key. A caller to whom
// they matter has to test them itself.
PressureOutcomeKey pressure_outcome_key(const PressureOutcome& o) noexcept {
  return joined(fields(o.total_cost_ns, o.impact_value_sum, o.marked_owners, o.evicted_owners,
                       o.dropped_checkpoints, o.impact_peak, o.steps, o.short_classes, o.normalized_shortfall,
                       o.impact_weight_sum, o.action_count, o.materialization_cost_ns),
                placement_tail(o));
}

// Steps and shortfall also sit further back inside the key. When the caller passes the same
// record's values, the copies in front decide and the later ones are already tied.
ExtendedPressureOutcomeKey make_pressure_outcome_key(const PressureOutcomeKey& key, std::uint32_t steps,
                                                     std::uint64_t normalized_shortfall) noexcept {
  return joined(fields(steps, normalized_shortfall), key);
}

int compare_pressure_outcome_key_tail(const PressureOutcomeKey& a, const PressureOutcomeKey& b) noexcept {
  return compare_keys(a, b);
}

int compare_pressure_outcome_keys(const ExtendedPressureOutcomeKey& a,
                                  const ExtendedPressureOutcomeKey& b) noexcept {
  return compare_keys(a, b);
}

std::uint64_t cost_excess(const PressureOutcome& reference, const PressureOutcome& outcome) noexcept {
  return outcome.total_cost_ns > reference.total_cost_ns ? outcome.total_cost_ns - reference.total_cost_ns
                                                         : 0;
}

// Equal keys return false, so on a full tie the incumbent stays. A missing incumbent is replaced
// without looking at the challenger.
bool compare_pressure_outcomes(const PressureOutcome& reference,
                               const std::optional<PressureOutcome>& incumbent,
                               const PressureOutcome& challenger, bool violation_first, bool plain) noexcept {
  if (!incumbent) return true;
  const PressureOutcome& inc = *incumbent;
  const auto key_less = [&] {
    return compare_pressure_outcome_key_tail(pressure_outcome_key(challenger), pressure_outcome_key(inc)) < 0;
  };
  if (plain || (challenger.short_classes == 0 && inc.short_classes == 0)) return key_less();
  if (violation_first) {
    const bool c_clear = challenger.short_classes == 0;
    const bool i_clear = inc.short_classes == 0;
    // When just one of the two has no short classes it wins whatever it costs. If both are short,
    // steps and then shortfall decide before cost.
    if (c_clear != i_clear) return c_clear;
    const ExtendedPressureOutcomeKey c = make_pressure_outcome_key(
        pressure_outcome_key(challenger), challenger.steps, challenger.normalized_shortfall);
    const ExtendedPressureOutcomeKey i =
        make_pressure_outcome_key(pressure_outcome_key(inc), inc.steps, inc.normalized_shortfall);
    return compare_pressure_outcome_keys(c, i) < 0;
  }
  const std::uint64_t gain_c = shortfall_gain(reference, challenger);
  const std::uint64_t gain_i = shortfall_gain(reference, inc);
  // An outcome that lowers the reference's shortfall beats one that does not. If neither does,
  // there is no ratio to form and the keys decide.
  if ((gain_c != 0) != (gain_i != 0)) return gain_c != 0;
  if (gain_c != 0) {
    // Lower cost per unit of removed shortfall: cost(C)/gain(C) < cost(I)/gain(I).
    const unsigned __int128 lhs = static_cast<unsigned __int128>(cost_excess(reference, challenger)) * gain_i;
    const unsigned __int128 rhs = static_cast<unsigned __int128>(cost_excess(reference, inc)) * gain_c;
    if (lhs != rhs) return lhs < rhs;
  }
  return key_less();
}

MaterializationOutcomeKey materialization_outcome_key(const MaterializationOutcome& o) noexcept {
  return materialization_key(o, o.total_cost_ns);
}

int compare_materialization_outcome_keys(const MaterializationOutcomeKey& a,
                                         const MaterializationOutcomeKey& b) noexcept {
  return compare_keys(a, b);
}

bool MaterializationOutcome::better_than(const MaterializationOutcome& other) const noexcept {
  return compare_materialization_outcome_keys(materialization_outcome_key(*this),
                                              materialization_outcome_key(other)) < 0;
}

// The field names match those of MaterializationOutcome, which lets materialization_key and
// placement_tail take either type. The ordinal in the key comes from the outcome, not from
// `target`, so the two should name the same target.
ExpansionEntry make_expansion_entry(PressureTargetId target, const MaterializationOutcome& o) noexcept {
  ExpansionEntry e;
  e.target = target;
  e.candidate_order = o.candidate_order;
  e.critical_cost_ns = o.critical_cost_ns;
  e.impact_value_sum = o.impact_value_sum;
  e.impact_peak = o.impact_peak;
  e.evicted_owners = o.evicted_owners;
  e.dropped_checkpoints = o.dropped_checkpoints;
  e.transfer_operations = o.transfer_operations;
  e.transfer_bytes = o.transfer_bytes;
  e.prefill_tokens = o.prefill_tokens;
  e.vision_patches = o.vision_patches;
  e.cached_tokens = o.cached_tokens;
  e.session_match = o.session_match;
  e.target_ordinal = o.target_ordinal;
  return e;
}

// Ranks by critical cost where better_than() ranks by total cost; the remaining twelve elements
// are in the same order.
int compare_expansion_entries(const ExpansionEntry& a, const ExpansionEntry& b) noexcept {
  return compare_keys(materialization_key(a, a.critical_cost_ns), materialization_key(b, b.critical_cost_ns));
}

std::array<std::uint64_t, 21> make_frontier_key(const PressureFrontierEntry& entry) noexcept {
  return joined(fields(entry.cost_bound_ns), pressure_outcome_key(entry.outcome));
}

// The entry's own target and candidate_order are not compared; those two reach the key through the
// copies in its outcome.
int compare_frontier_entries(const PressureFrontierEntry& a, const PressureFrontierEntry& b) noexcept {
  return compare_keys(make_frontier_key(a), make_frontier_key(b));
}

}  // namespace drelix::runtime
