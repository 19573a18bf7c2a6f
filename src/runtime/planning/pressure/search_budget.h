// The time bound of one pressure search: the admission pass clock, the
// granted time derived from the predicted cost of the best admission found
// so far, and its renewal for steps that are worth it; with the step-time
// averages, the stop reasons and the phases a search reports. Times are
// steady-clock nanoseconds passed in by the caller, so a search can run on
// an injected clock. Scheduler thread only; pure values.
#pragma once

#include <atomic>
#include <cstdint>

namespace drelix::runtime {

// One admission pass: when it started, how long it may take, how many
// requests contend for the engine, the request's cancel flag (read without
// a lock) and its deadline.
struct AdmissionClock {
  std::int64_t pass_start_ns = 0;
  std::int64_t pass_budget_ns = 0;
  std::uint32_t contenders = 1;
  const std::atomic<bool>* cancel = nullptr;
  std::int64_t deadline_ns = 0;
};

// 0 when cancelled or at or after the deadline; otherwise the smaller of the
// time to the deadline and what is left of the pass budget.
std::uint64_t time_left(const AdmissionClock& clock, std::int64_t now) noexcept;

enum class SearchStopReason : std::uint8_t {
  NoPressure = 0,
  QueueExhausted = 1,
  TargetBudget = 2,
  ExpansionCapacity = 3,
  TimeBudget = 4,
  InsufficientExpectedGain = 5,
  WorkBudget = 6,
};
// The request log's name of a stop reason ("no_pressure", ...).
const char* search_stop_reason_name(SearchStopReason reason) noexcept;

enum class SearchPhase : std::uint8_t {
  None = 0,
  Setup = 1,
  Construction = 2,
  Assessment = 3,
  Expansion = 4,
  Refinement = 5,
};
const char* search_phase_name(SearchPhase phase) noexcept;

inline constexpr std::uint64_t kSearchGrantCapNs = 5'000'000;

struct SearchBudget {
  std::uint8_t boundary_limited = 0;
  AdmissionClock clock;
  std::int64_t search_start = 0;
  std::uint64_t granted_ns = 0;
  std::uint64_t last_renewal_work = 0;
  std::uint32_t renewals = 0;
  std::uint8_t discovery_used = 0;
  SearchStopReason verdict = SearchStopReason::TimeBudget;

  // Whether a step estimated at `step_estimate` (and `full_estimate` for all
  // it leads to) may run now; renews the grant for a step worth its cost
  // against `gain_basis` (the predicted cost of the best admission). A
  // refusal leaves the reason in `verdict`.
  bool try_spend(std::int64_t now, std::uint64_t step_estimate, std::uint64_t full_estimate,
                 std::uint64_t gain_basis, bool improves, std::uint64_t search_work, bool fresh) noexcept;
};

// `baseline`: the predicted total cost of the current best admission
// (2^64 - 1 when there is none: nothing is granted up front).
SearchBudget make_search_budget(const AdmissionClock& clock, std::int64_t now,
                                std::uint64_t baseline) noexcept;

// old / 2 + elapsed / 2, at least 1.
std::uint64_t update_step_average(std::uint64_t average, std::int64_t step_start, std::int64_t now) noexcept;

}  // namespace drelix::runtime
