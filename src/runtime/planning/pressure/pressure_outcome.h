// Pressure planning: the outcome records that the materialization pressure
// search ranks and their orders. Every alternative admission (a candidate
// reused through some pressure target) is summarised in a fixed-size record
// and every choice between two of them is a lexicographic comparison of
// unsigned keys, smaller first; a field where larger is better enters its
// key complemented. Pure functions on plain values, used on the scheduler
// thread; they allocate nothing and never throw.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

namespace drelix::runtime {

// One pressure target as the search ranks it before (or without) a full
// assessment.
struct PressureOutcome {
  std::uint64_t total_cost_ns = 0;
  std::uint8_t feasible = 0;
  std::uint8_t inexact = 0;  // not ordered
  std::uint8_t destination_available = 0;
  std::uint32_t steps = 0;
  std::uint32_t short_classes = 0;
  std::uint64_t normalized_shortfall = 0;  // 2^20 = one whole capacity of a class
  std::uint64_t impact_value_sum = 0;
  std::uint64_t impact_peak = 0;
  std::uint64_t impact_weight_sum = 0;
  std::uint32_t marked_owners = 0;
  std::uint32_t evicted_owners = 0;
  std::uint32_t dropped_checkpoints = 0;
  std::uint32_t action_count = 0;
  std::uint64_t materialization_cost_ns = 0;
  std::uint32_t transfer_operations = 0;
  std::uint64_t transfer_bytes = 0;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t vision_patches = 0;
  std::uint32_t cached_tokens = 0;
  std::uint8_t session_match = 0;
  std::uint32_t candidate_order = 0;
  std::uint32_t target_ordinal = 0;
};

// The twenty ordered fields of a PressureOutcome.
using PressureOutcomeKey = std::array<std::uint64_t, 20>;
// Steps and normalized shortfall ahead of the twenty fields.
using ExtendedPressureOutcomeKey = std::array<std::uint64_t, 22>;

PressureOutcomeKey pressure_outcome_key(const PressureOutcome& outcome) noexcept;
ExtendedPressureOutcomeKey make_pressure_outcome_key(const PressureOutcomeKey& key, std::uint32_t steps,
                                                     std::uint64_t normalized_shortfall) noexcept;
// -1, 0 or +1.
int compare_pressure_outcome_key_tail(const PressureOutcomeKey& a, const PressureOutcomeKey& b) noexcept;
int compare_pressure_outcome_keys(const ExtendedPressureOutcomeKey& a,
                                  const ExtendedPressureOutcomeKey& b) noexcept;

// outcome.total_cost_ns - reference.total_cost_ns, 0 when not positive.
std::uint64_t cost_excess(const PressureOutcome& reference, const PressureOutcome& outcome) noexcept;

// Whether `challenger` replaces `incumbent`. `violation_first` prefers an
// outcome without unmet requirements, then fewer steps; otherwise the lower
// cost per unit of shortfall removed against `reference` wins. `plain`
// compares keys only.
bool compare_pressure_outcomes(const PressureOutcome& reference,
                               const std::optional<PressureOutcome>& incumbent,
                               const PressureOutcome& challenger, bool violation_first, bool plain) noexcept;

// Materializing one candidate through its identity target or an assessed
// pressure target.
struct MaterializationOutcome {
  std::uint64_t materialization_cost_ns = 0;
  std::uint64_t portfolio_loss_ns = 0;
  std::uint64_t total_cost_ns = 0;
  std::uint64_t critical_cost_ns = 0;
  std::uint64_t impact_value_sum = 0;
  std::uint64_t impact_peak = 0;
  std::uint32_t evicted_owners = 0;
  std::uint32_t dropped_checkpoints = 0;
  std::uint32_t transfer_operations = 0;
  std::uint64_t transfer_bytes = 0;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t vision_patches = 0;
  std::uint32_t cached_tokens = 0;
  std::uint8_t session_match = 0;
  std::uint32_t candidate_order = 0;
  std::uint32_t target_ordinal = 0;

  bool better_than(const MaterializationOutcome& other) const noexcept;
};

using MaterializationOutcomeKey = std::array<std::uint64_t, 13>;
MaterializationOutcomeKey materialization_outcome_key(const MaterializationOutcome& outcome) noexcept;
int compare_materialization_outcome_keys(const MaterializationOutcomeKey& a,
                                         const MaterializationOutcomeKey& b) noexcept;

// The identity of a target in the Program's planning session.
struct PressureTargetId {
  std::uint32_t session_generation = 0;
  std::uint32_t target_ordinal = 0;
};

// An assessed target whose successors are still to be generated: the
// outcome it was made from with the critical cost in place of the costs.
struct ExpansionEntry {
  PressureTargetId target;
  std::uint32_t candidate_order = 0;
  std::uint64_t critical_cost_ns = 0;
  std::uint64_t impact_value_sum = 0;
  std::uint64_t impact_peak = 0;
  std::uint32_t evicted_owners = 0;
  std::uint32_t dropped_checkpoints = 0;
  std::uint32_t transfer_operations = 0;
  std::uint64_t transfer_bytes = 0;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t vision_patches = 0;
  std::uint32_t cached_tokens = 0;
  std::uint8_t session_match = 0;
  std::uint32_t target_ordinal = 0;
};

ExpansionEntry make_expansion_entry(PressureTargetId target, const MaterializationOutcome& outcome) noexcept;
int compare_expansion_entries(const ExpansionEntry& a, const ExpansionEntry& b) noexcept;

// A generated target waiting for assessment.
struct PressureFrontierEntry {
  PressureTargetId target;
  std::uint32_t candidate_order = 0;
  std::uint64_t cost_bound_ns = 0;
  PressureOutcome outcome;
};

// The cost bound, then the outcome's key.
std::array<std::uint64_t, 21> make_frontier_key(const PressureFrontierEntry& entry) noexcept;
int compare_frontier_entries(const PressureFrontierEntry& a, const PressureFrontierEntry& b) noexcept;

}  // namespace drelix::runtime
