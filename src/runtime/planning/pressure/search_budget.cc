/*
 * Turns clock readings and cost estimates into a yes or no for each search step. time_left gives
 * the hard bound, and make_search_budget sets a first grant that is a small share of the best
 * admission's predicted cost. try_spend then charges steps against that grant and enlarges it when
 * a step is worth more time. SearchBudget carries the state between calls, so a refusal can depend
 * on earlier renewals.
 */
#include "runtime/planning/pressure/search_budget.h"

#include <algorithm>
#include <limits>

namespace drelix::runtime {
namespace {

constexpr std::uint64_t positive(std::int64_t v) noexcept {
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// A twentieth of the basis, shared among the contenders: 80,000,000 ns with 2 contenders gives
// 2,000,000. The maximum value means no admission is known, and without its own case it would
// yield an enormous allowance.
std::uint64_t allowance(std::uint64_t basis, std::uint32_t contenders) noexcept {
  if (basis == std::numeric_limits<std::uint64_t>::max()) return 0;
  return basis / 20 / std::max<std::uint32_t>(contenders, 1);
}

}  // namespace

std::uint64_t time_left(const AdmissionClock& clock, std::int64_t now) noexcept {
  if (clock.cancel != nullptr && clock.cancel->load(std::memory_order_relaxed)) return 0;
  if (now >= clock.deadline_ns) return 0;
  const std::uint64_t to_deadline = static_cast<std::uint64_t>(clock.deadline_ns - now);
  // A reading before the pass start counts as no time used. With start 100, budget 10, now 104 and
  // deadline 200, 6 ns of the pass are left and 96 to the deadline, so the result is 6.
  const std::uint64_t since_start = now > clock.pass_start_ns ? positive(now - clock.pass_start_ns) : 0;
  const std::uint64_t budget = positive(clock.pass_budget_ns);
  const std::uint64_t pass_left = since_start >= budget ? 0 : budget - since_start;
  return std::min(to_deadline, pass_left);
}

const char* search_stop_reason_name(SearchStopReason reason) noexcept {
  switch (reason) {
    case SearchStopReason::NoPressure:
      return "no_pressure";
    case SearchStopReason::QueueExhausted:
      return "queue_exhausted";
    case SearchStopReason::TargetBudget:
      return "target_budget";
    case SearchStopReason::ExpansionCapacity:
      return "expansion_capacity";
    case SearchStopReason::TimeBudget:
      return "time_budget";
    case SearchStopReason::InsufficientExpectedGain:
      return "insufficient_expected_gain";
    case SearchStopReason::WorkBudget:
      return "work_budget";
  }
  // Reached only by a value that matches no enumerator, such as one cast from a raw byte.
  return "unknown";
}

const char* search_phase_name(SearchPhase phase) noexcept {
  switch (phase) {
    case SearchPhase::None:
      return "none";
    case SearchPhase::Setup:
      return "setup";
    case SearchPhase::Construction:
      return "construction";
    case SearchPhase::Assessment:
      return "assessment";
    case SearchPhase::Expansion:
      return "expansion";
    case SearchPhase::Refinement:
      return "refinement";
  }
  return "unknown";
}

SearchBudget make_search_budget(const AdmissionClock& clock, std::int64_t now,
                                std::uint64_t baseline) noexcept {
  SearchBudget b;
  b.clock = clock;
  b.search_start = now;
  // A baseline of 60,000,000 ns with one contender grants 3,000,000; 200,000,000 would allow
  // 10,000,000 and is cut to the 5,000,000 cap. Too little time left lowers either figure.
  b.granted_ns = std::min({kSearchGrantCapNs, allowance(baseline, clock.contenders), time_left(clock, now)});
  return b;
}

bool SearchBudget::try_spend(std::int64_t now, std::uint64_t step_estimate, std::uint64_t full_estimate,
                             std::uint64_t gain_basis, bool improves, std::uint64_t search_work,
                             bool fresh) noexcept {
  // Estimates of 0 are raised to 1 so that no step is free, and the full estimate is never below
  // the step's own.
  const std::uint64_t e = std::max<std::uint64_t>(step_estimate, 1);
  const std::uint64_t f = std::max(e, full_estimate);
  boundary_limited = 0;
  const std::uint64_t elapsed = positive(now - search_start);
  const std::uint64_t left = time_left(clock, now);
  // The hard bound comes before the grant, because unspent grant may reach past the deadline or
  // the pass budget. Only this refusal sets boundary_limited, which tells it apart from the other
  // TimeBudget refusal below.
  if (e > left) {
    boundary_limited = 1;
    verdict = SearchStopReason::TimeBudget;
    return false;
  }
  // Steps that fit the current grant need no gain test and change no renewal state.
  if (elapsed < granted_ns && granted_ns - elapsed >= e) return true;
  // With a gain_basis of 2^64 - 1 the allowance is 0 while f is at least 1, so no renewal is
  // possible until an admission has a known cost.
  if (f > left || f > allowance(gain_basis, clock.contenders)) {
    verdict = SearchStopReason::InsufficientExpectedGain;
    return false;
  }
  // A step that improves nothing can renew the grant once per search, and only if it is fresh;
  // discovery_used records that use.
  if (!improves && !(fresh && discovery_used == 0)) {
    verdict = SearchStopReason::InsufficientExpectedGain;
    return false;
  }
  // After the first renewal, search_work must have grown since the last one, so a search that
  // makes no progress cannot keep extending itself.
  if (renewals > 0 && search_work <= last_renewal_work) {
    verdict = SearchStopReason::InsufficientExpectedGain;
    return false;
  }
  // elapsed + left can pass 2^64 only with absurd clocks; saturate.
  const std::uint64_t horizon = elapsed > std::numeric_limits<std::uint64_t>::max() - left
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : elapsed + left;
  const std::uint64_t headroom = horizon > granted_ns ? horizon - granted_ns : 0;
  // The grant at most doubles, unless the step alone is larger. With 2,000,000 granted, 1,500,000
  // elapsed, 4,000,000 left and a step of 1,000,000, headroom is 3,500,000 and the renewal
  // 2,000,000, making the grant 4,000,000.
  std::uint64_t renewal = std::min(headroom, std::max(granted_ns, e));
  if (!improves) renewal = std::min(renewal, kSearchGrantCapNs);
  // One renewal may not cover a search that ran far past its grant: 1,000,000 granted, 5,000,000
  // elapsed and a step of 500,000 is refused. The 128-bit sums cannot wrap.
  if (renewal == 0 ||
      static_cast<unsigned __int128>(elapsed) + e > static_cast<unsigned __int128>(granted_ns) + renewal) {
    verdict = SearchStopReason::TimeBudget;
    return false;
  }
  granted_ns += renewal;
  ++renewals;
  last_renewal_work = search_work;
  if (!improves) discovery_used = 1;
  return true;
}

// Halving before adding keeps the sum from overflowing. An average of 1000 and a step of 3000 give
// 2000, and a step_start later than now counts as 0.
std::uint64_t update_step_average(std::uint64_t average, std::int64_t step_start, std::int64_t now) noexcept {
  return std::max<std::uint64_t>(average / 2 + positive(now - step_start) / 2, 1);
}

}  // namespace drelix::runtime
