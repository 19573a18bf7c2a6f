// The generation core's time-charging scopes (scheduler thread, execution
// mutex held). A LaneSnapshot remembers when a span of work began, how much
// time was already charged then, and which requests ran; PhaseScope charges
// the span's wall time to one phase kind, RoundTimeScope charges the times a
// program call reported, ScopedCounterTimer times one kind of bookkeeping.
// Time charged by an inner scope is never charged again by an outer one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/engine/engine_core.h"
#include "runtime/engine/public/trace.h"

namespace drelix::runtime {

enum PhaseKind : std::uint8_t { kBoundaryPhase = 0, kCommitOutputPhase = 1, kMaintenancePhase = 2 };

struct LaneSnapshot {
  struct Entry {
    std::shared_ptr<RequestRecord> record;
    std::uint32_t lane = 0;
  };
  std::int64_t start_ns = 0;
  std::uint64_t watermark_ns = 0;
  std::vector<Entry> entries;

  static LaneSnapshot take(const EngineCore& core);
};

class PhaseScope {
 public:
  PhaseScope(EngineCore& core, std::uint8_t kind);
  ~PhaseScope() { end(); }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
  void end();

 private:
  EngineCore& core_;
  std::uint8_t kind_;
  LaneSnapshot snapshot_;
  OptionalTraceRange range_;
  bool active_ = true;
};

class RoundTimeScope {
 public:
  explicit RoundTimeScope(EngineCore& core) : core_(core), snapshot_(LaneSnapshot::take(core)) {}
  ~RoundTimeScope();
  RoundTimeScope(const RoundTimeScope&) = delete;
  RoundTimeScope& operator=(const RoundTimeScope&) = delete;

  // The accumulator the program adds to while it runs.
  ProgramTimes& accumulator() { return accumulator_; }
  void account(const ProgramTimes& times);

 private:
  EngineCore& core_;
  LaneSnapshot snapshot_;
  ProgramTimes accumulator_;
  bool active_ = true;
};

class ScopedCounterTimer {
 public:
  ScopedCounterTimer(TraceMessage message, std::uint64_t& time_ns, std::uint64_t& invocations);
  ~ScopedCounterTimer() { end(); }
  ScopedCounterTimer(const ScopedCounterTimer&) = delete;
  ScopedCounterTimer& operator=(const ScopedCounterTimer&) = delete;
  void end();

 private:
  std::uint64_t& time_ns_;
  std::uint64_t& invocations_;
  std::int64_t start_ns_;
  OptionalTraceRange range_;
  bool open_ = true;
};

}  // namespace drelix::runtime
