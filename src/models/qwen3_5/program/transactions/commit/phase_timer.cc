/*
 * Charges elapsed time to whichever phase is current. Each switch books the time since the last
 * booking and restarts the interval from the same clock reading, so intervals neither overlap nor
 * leave gaps, and the trace range follows the phase. Stopping freezes the booking; a timer
 * destroyed while still running adds its totals to the sink instead.
 */
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

#include <chrono>

#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {

void add_phase_times(PhaseTimes& a, const PhaseTimes& b) noexcept {
  a.submit_ns = runtime::saturating_add(a.submit_ns, b.submit_ns);
  a.wait_ns = runtime::saturating_add(a.wait_ns, b.wait_ns);
  a.post_ns = runtime::saturating_add(a.post_ns, b.post_ns);
}

std::uint64_t PhaseTimer::steady_now() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // A negative count would turn into a huge value in the unsigned cast, so it reads as 0.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

PhaseTimer::PhaseTimer(Phase phase, PhaseTimes* sink, Clock clock) noexcept
    : clock_(clock), start_(clock()), phase_(phase), sink_(sink) {
  open_range();
}

PhaseTimer::~PhaseTimer() {
  // After stop() the totals are already with the caller; adding them to the sink as well would
  // count them twice.
  if (!stopped_) {
    const PhaseTimes times = stop();
    if (sink_ != nullptr) add_phase_times(*sink_, times);
  }
  range_.end();
}

void PhaseTimer::book() noexcept {
  const std::uint64_t now = clock_();
  // A clock reading that goes back books 0 instead of wrapping: start 100 and now 90 gives 0, and
  // the next interval starts at 90.
  const std::uint64_t elapsed = now > start_ ? now - start_ : 0;
  start_ = now;
  switch (phase_) {
    case Phase::Submit:
      totals_.submit_ns = runtime::saturating_add(totals_.submit_ns, elapsed);
      break;
    case Phase::DeviceWait:
      totals_.wait_ns = runtime::saturating_add(totals_.wait_ns, elapsed);
      break;
    case Phase::Post:
      totals_.post_ns = runtime::saturating_add(totals_.post_ns, elapsed);
      break;
    case Phase::None:
      break;
  }
}

void PhaseTimer::open_range() noexcept {
  switch (phase_) {
    case Phase::Submit:
      range_.begin(TraceMessage::ProgramSubmit, TraceCategory::Runtime);
      break;
    case Phase::DeviceWait:
      range_.begin(TraceMessage::DeviceWait, TraceCategory::Runtime);
      break;
    case Phase::Post:
      range_.begin(TraceMessage::ProgramPost, TraceCategory::Runtime);
      break;
    case Phase::None:
      range_.end();
      break;
  }
}

void PhaseTimer::switch_to(Phase phase) noexcept {
  if (stopped_ || phase == phase_) return;
  // Must run before phase_ changes, because book() charges the interval to phase_.
  book();
  phase_ = phase;
  open_range();
}

PhaseTimes PhaseTimer::stop() noexcept {
  if (!stopped_) {
    book();
    range_.end();
    phase_ = Phase::None;
    stopped_ = true;
  }
  return totals_;
}

}  // namespace drelix::models::qwen3_5
