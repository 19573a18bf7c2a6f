// The stopwatch that decode rounds, prefill steps and commits share: it splits
// the wall time of one operation into three buckets (host submit, device
// wait, host post) and keeps the matching NVTX range open ("program.submit",
// "device.wait", "program.post"). Time spent in phase None is not counted.
// One object per operation on the scheduler thread; not thread-safe.
#pragma once

#include <cstdint>

#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {

struct PhaseTimes {
  std::uint64_t submit_ns = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t post_ns = 0;

  bool operator==(const PhaseTimes&) const = default;
};

enum class Phase : std::uint8_t { Submit = 0, DeviceWait = 1, Post = 2, None = 3 };

// Adds b's buckets to a's, saturating.
void add_phase_times(PhaseTimes& a, const PhaseTimes& b) noexcept;

class PhaseTimer {
 public:
  // Monotonic nanoseconds; tests substitute their own clock.
  using Clock = std::uint64_t (*)() noexcept;
  static std::uint64_t steady_now() noexcept;

  // Starts in `phase`. The sink, when given, receives the totals only when
  // the timer is destroyed before stop() (the exception path).
  explicit PhaseTimer(Phase phase, PhaseTimes* sink = nullptr, Clock clock = &steady_now) noexcept;
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

  // Books the time of the current phase and enters `phase`; nothing when
  // stopped or already in it.
  void switch_to(Phase phase) noexcept;
  void enter_device_wait() noexcept { switch_to(Phase::DeviceWait); }
  void enter_post() noexcept { switch_to(Phase::Post); }
  // Books the current phase, closes the range and returns the totals; later
  // calls return the same totals.
  PhaseTimes stop() noexcept;
  // Adds externally measured totals (a nested operation's) to this timer's.
  void add(const PhaseTimes& times) noexcept { add_phase_times(totals_, times); }
  Phase phase() const noexcept { return phase_; }
  const PhaseTimes& totals() const noexcept { return totals_; }

 private:
  void book() noexcept;
  void open_range() noexcept;

  Clock clock_;
  std::uint64_t start_ = 0;
  Phase phase_;
  PhaseTimes totals_;
  OptionalTraceRange range_;
  PhaseTimes* sink_;
  bool stopped_ = false;
};

}  // namespace drelix::models::qwen3_5
