/*
 * Drives the phase timer with a hand-set clock, so the booked intervals are exact numbers. Time
 * goes to the phase being left, and the totals reach either the caller of stop() or, on
 * destruction, the sink.
 */
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

#include <gtest/gtest.h>

namespace drelix::models::qwen3_5 {
namespace {

std::uint64_t fake_now = 0;
std::uint64_t fake_clock() noexcept { return fake_now; }

TEST(PhaseTimer, BooksEachPhaseAndSkipsPhaseNone) {
  fake_now = 100;
  PhaseTimer timer(Phase::Submit, nullptr, &fake_clock);
  fake_now = 110;
  timer.enter_device_wait();
  fake_now = 140;
  timer.switch_to(Phase::DeviceWait);  // same phase: nothing booked yet
  fake_now = 150;
  timer.switch_to(Phase::None);
  fake_now = 1000;  // not counted
  timer.enter_post();
  fake_now = 1007;
  timer.add(PhaseTimes{1, 2, 3});
  // Submit gets 110 - 100 + 1 = 11, device wait 150 - 110 + 2 = 42 and post 1007 - 1000 + 3 = 10.
  EXPECT_EQ(timer.stop(), (PhaseTimes{11, 42, 10}));
  fake_now = 5000;
  timer.enter_post();
  EXPECT_EQ(timer.stop(), (PhaseTimes{11, 42, 10}));
  EXPECT_EQ(timer.phase(), Phase::None);
}

TEST(PhaseTimer, SinkReceivesTotalsOnlyWhenNotStopped) {
  PhaseTimes sink{1, 1, 1};
  fake_now = 0;
  {
    PhaseTimer timer(Phase::Post, &sink, &fake_clock);
    fake_now = 5;
  }
  // Destruction adds to the sink instead of overwriting it: post goes from 1 to 1 + 5 = 6.
  EXPECT_EQ(sink, (PhaseTimes{1, 1, 6}));
  {
    PhaseTimer timer(Phase::Submit, &sink, &fake_clock);
    fake_now = 9;
    timer.stop();
  }
  EXPECT_EQ(sink, (PhaseTimes{1, 1, 6}));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
