/*
 * Checks the events a StartupPhaseScope sends to its observer during its lifetime. Construction
 * reports Begin, progress and finish report counters, and a scope destroyed without finish reports
 * Failed, whether an exception or a plain block exit ended it. A Log collects the events in order
 * so that a test can compare them by index.
 */
#include "runtime/engine/public/startup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace drelix {
namespace {

using Kind = StartupEventKind;

struct Log {
  std::vector<StartupEvent> events;
  // The returned function points back at this Log, so the Log must outlive the observer and stay
  // where it is.
  StartupObserver observer() {
    return [this](const StartupEvent& e) { events.push_back(e); };
  }
};

TEST(StartupPhaseScope, BeginProgressEnd) {
  Log log;
  const StartupObserver observer = log.observer();
  {
    StartupPhaseScope scope(&observer, StartupPhase::WeightLoading, StartupUnit::Bytes, 1000);
    scope.progress(400, 1000);
    scope.finish(1000, 0);  // total 0 keeps the recorded total
  }
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[0],
            (StartupEvent{StartupPhase::WeightLoading, Kind::Begin, StartupUnit::Bytes, 0, 1000, 0}));
  EXPECT_EQ(log.events[1],
            (StartupEvent{StartupPhase::WeightLoading, Kind::Progress, StartupUnit::Bytes, 400, 1000, 0}));
  EXPECT_EQ(log.events[2].kind, Kind::End);
  EXPECT_EQ(log.events[2].completed, 1000u);
  EXPECT_EQ(log.events[2].total, 1000u);
  EXPECT_GE(log.events[2].elapsed_ns, 0);
}

TEST(StartupPhaseScope, UnitlessScopeIgnoresCounters) {
  Log log;
  const StartupObserver observer = log.observer();
  StartupPhaseScope scope(&observer, StartupPhase::CudaInit, StartupUnit::None, 0);
  scope.finish(5, 7);
  // A scope with StartupUnit::None has nothing to count, so the 5 and 7 given to finish are
  // dropped.
  EXPECT_EQ(log.events.back().completed, 0u);
  EXPECT_EQ(log.events.back().total, 0u);
}

TEST(StartupPhaseScope, NestedFailuresReportInnermostFirstWithLastCounters) {
  Log log;
  const StartupObserver observer = log.observer();
  EXPECT_THROW(
      {
        StartupPhaseScope engine(&observer, StartupPhase::EngineStartup, StartupUnit::None, 0);
        StartupPhaseScope weights(&observer, StartupPhase::WeightLoading, StartupUnit::Bytes, 64);
        weights.progress(32, 0);
        throw std::runtime_error("read failed");
      },
      std::runtime_error);
  // Two Begin events and one Progress come first, which puts the failures at 3 and 4; weights is
  // destroyed before engine. Its total stays 64 because progress(32, 0) passes 0, which keeps the
  // recorded total.
  ASSERT_EQ(log.events.size(), 5u);
  EXPECT_EQ(log.events[3].phase, StartupPhase::WeightLoading);
  EXPECT_EQ(log.events[3].kind, Kind::Failed);
  EXPECT_EQ(log.events[3].completed, 32u);
  EXPECT_EQ(log.events[3].total, 64u);
  EXPECT_EQ(log.events[4].phase, StartupPhase::EngineStartup);
  EXPECT_EQ(log.events[4].kind, Kind::Failed);
}

TEST(StartupPhaseScope, NoObserverAndThrowingObserverOnFailure) {
  { StartupPhaseScope quiet(nullptr, StartupPhase::RuntimeInit, StartupUnit::None, 0); }
  const StartupObserver empty;
  { StartupPhaseScope quiet(&empty, StartupPhase::RuntimeInit, StartupUnit::None, 0); }
  int calls = 0;
  const StartupObserver throwing = [&](const StartupEvent& e) {
    ++calls;
    if (e.kind == Kind::Failed) throw std::runtime_error("observer");
  };
  // The destructor swallows the observer's failure instead of terminating.
  { StartupPhaseScope scope(&throwing, StartupPhase::RuntimeInit, StartupUnit::None, 0); }
  // One call for Begin and one for Failed; the exception thrown by the second did not leave the
  // destructor.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace drelix
