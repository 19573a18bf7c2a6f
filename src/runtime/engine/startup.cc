/*
 * Reports a startup phase to an optional observer through the lifetime of a scope object.
 * Construction sends Begin, progress sends updates, and finish sends End; a scope destroyed
 * without finish sends Failed, so a phase left by an exception is still closed for the observer.
 */
#include "runtime/engine/public/startup.h"

namespace drelix {

void notify_startup(const StartupObserver* observer, const StartupEvent& event) {
  if (observer != nullptr && *observer) (*observer)(event);
}

StartupPhaseScope::StartupPhaseScope(const StartupObserver* observer, StartupPhase phase, StartupUnit unit,
                                     std::uint64_t total)
    : observer_(observer),
      phase_(phase),
      unit_(unit),
      total_(total),
      start_(std::chrono::steady_clock::now()) {
  notify_startup(observer_, StartupEvent{phase_, StartupEventKind::Begin, unit_, 0, total_, 0});
}

StartupPhaseScope::~StartupPhaseScope() {
  if (finished_) return;
  try {
    notify_startup(observer_,
                   StartupEvent{phase_, StartupEventKind::Failed, unit_, completed_, total_, elapsed_ns()});
  } catch (...) {
    // Already unwinding from the phase's own failure; that one wins.
  }
}

void StartupPhaseScope::record(std::uint64_t completed, std::uint64_t total) {
  // A phase without a unit ignores counts, so its events keep 0 completed and the total given at
  // construction.
  if (unit_ == StartupUnit::None) return;
  // Zero means the total is unchanged: after a total of 10, record(4, 0) leaves 4 of 10.
  if (total != 0) total_ = total;
  completed_ = completed;
}

void StartupPhaseScope::progress(std::uint64_t completed, std::uint64_t total) {
  record(completed, total);
  notify_startup(observer_, StartupEvent{phase_, StartupEventKind::Progress, unit_, completed_, total_, 0});
}

void StartupPhaseScope::finish(std::uint64_t completed, std::uint64_t total) {
  record(completed, total);
  // Set before the notification, so an observer that throws on End does not also get Failed from
  // the destructor.
  finished_ = true;
  notify_startup(observer_,
                 StartupEvent{phase_, StartupEventKind::End, unit_, completed_, total_, elapsed_ns()});
}

std::int64_t StartupPhaseScope::elapsed_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
      .count();
}

}  // namespace drelix
