#pragma once
// Start-up events: the 13 phases an engine construction reports to the
// caller's observer (device opening, artifact inspection, weight loading, ...),
// the event record, and the phase scope that emits a phase's Begin, Progress,
// End and Failed events. Events are delivered synchronously on the thread that
// reports them (the engine's constructing thread, or the loading threads that
// report their own phases); nothing here locks.

#include <chrono>
#include <cstdint>
#include <functional>

namespace drelix {

// What an engine is built for; copied into the load options.
enum class EnginePurpose : std::uint8_t {
  Generation = 0,
  CausalScoring = 1,
};

enum class StartupPhase : std::uint8_t {
  EngineStartup = 0,
  CudaInit = 1,
  ArtifactInspection = 2,
  RuntimePlanning = 3,
  WeightLoading = 4,
  StagingPinning = 5,
  TargetFinalization = 6,
  FrontendInit = 7,
  RuntimeInit = 8,
  HostStatePinning = 9,
  HostKvPinning = 10,
  CudaGraphPreparation = 11,
  EngineFinalization = 12,
};
inline constexpr std::uint8_t kStartupPhaseCount = 13;

enum class StartupEventKind : std::uint8_t {
  Begin = 0,
  Progress = 1,
  End = 2,
  Failed = 3,
};

// The unit of a phase's completed/total counters.
enum class StartupUnit : std::uint8_t {
  None = 0,
  Bytes = 1,
};

struct StartupEvent {
  StartupPhase phase = StartupPhase::EngineStartup;
  StartupEventKind kind = StartupEventKind::Begin;
  StartupUnit unit = StartupUnit::None;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  // Nanoseconds since the phase began; 0 for Begin and Progress events.
  std::int64_t elapsed_ns = 0;

  friend bool operator==(const StartupEvent&, const StartupEvent&) = default;
};

// The caller's callback; an empty observer receives nothing.
using StartupObserver = std::function<void(const StartupEvent&)>;

// Delivers `event` when `observer` is non-null and holds a callable.
void notify_startup(const StartupObserver* observer, const StartupEvent& event);

// One start-up phase. Opening sends Begin {phase, Begin, unit, 0, total, 0}.
// `finish` sends End; a scope destroyed unfinished (an exception unwinding
// through the phase) sends Failed with its last counters and the elapsed time.
// Nested scopes that unwind together report innermost first.
class StartupPhaseScope {
 public:
  StartupPhaseScope(const StartupObserver* observer, StartupPhase phase, StartupUnit unit,
                    std::uint64_t total);
  // Never throws: an observer failure while reporting Failed is swallowed.
  ~StartupPhaseScope();
  StartupPhaseScope(const StartupPhaseScope&) = delete;
  StartupPhaseScope& operator=(const StartupPhaseScope&) = delete;

  // For a scope with a unit: records `completed` and, when non-zero, `total`.
  // Then sends a Progress event with the counters and elapsed 0.
  void progress(std::uint64_t completed, std::uint64_t total);
  // For a scope with a unit: records `completed` and, when non-zero, `total`.
  // Marks the scope finished and sends End with the elapsed time.
  void finish(std::uint64_t completed, std::uint64_t total);

  bool finished() const { return finished_; }
  std::uint64_t completed() const { return completed_; }
  std::uint64_t total() const { return total_; }

 private:
  void record(std::uint64_t completed, std::uint64_t total);
  std::int64_t elapsed_ns() const;

  const StartupObserver* observer_;
  StartupPhase phase_;
  StartupUnit unit_;
  std::uint64_t completed_ = 0;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

}  // namespace drelix
