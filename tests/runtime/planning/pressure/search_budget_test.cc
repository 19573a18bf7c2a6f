#include "runtime/planning/pressure/search_budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace drelix::runtime {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A pass of 100 ms starting at t = 0 with a far deadline.
AdmissionClock pass(std::uint32_t contenders = 1) {
  return AdmissionClock{0, 100'000'000, contenders, nullptr, 1'000'000'000};
}

TEST(SearchBudget, TimeLeftIsTheSmallerOfPassAndDeadline) {
  std::atomic<bool> cancel{false};
  AdmissionClock clock{1'000, 10'000, 1, &cancel, 8'000};
  EXPECT_EQ(time_left(clock, 500),
            7'500u);  // before the pass started: the whole pass, capped by the deadline
  EXPECT_EQ(time_left(clock, 5'000), 3'000u);  // deadline first
  clock.deadline_ns = 100'000;
  EXPECT_EQ(time_left(clock, 5'000), 6'000u);  // pass budget first
  EXPECT_EQ(time_left(clock, 11'000), 0u);     // pass used up
  cancel = true;
  EXPECT_EQ(time_left(clock, 5'000), 0u);
}

TEST(SearchBudget, GrantFollowsTheBaselineAndIsCapped) {
  EXPECT_EQ(make_search_budget(pass(), 0, kMax).granted_ns, 0u);
  EXPECT_EQ(make_search_budget(pass(), 0, 2'000'000).granted_ns, 100'000u);
  EXPECT_EQ(make_search_budget(pass(4), 0, 2'000'000).granted_ns, 25'000u);
  EXPECT_EQ(make_search_budget(pass(), 0, 10'000'000'000).granted_ns, kSearchGrantCapNs);
  const SearchBudget b = make_search_budget(pass(), 0, 1);
  EXPECT_EQ(b.verdict, SearchStopReason::TimeBudget);
  EXPECT_EQ(b.renewals, 0u);
}

TEST(SearchBudget, CancelOrPassedDeadlineRefusesAtTheBoundary) {
  std::atomic<bool> cancel{true};
  AdmissionClock cancelled = pass();
  cancelled.cancel = &cancel;
  SearchBudget b = make_search_budget(cancelled, 0, 2'000'000);
  EXPECT_FALSE(b.try_spend(10, 1, 1, 2'000'000, true, 0, true));
  EXPECT_EQ(b.boundary_limited, 1);
  EXPECT_EQ(b.verdict, SearchStopReason::TimeBudget);
  AdmissionClock late = pass();
  late.deadline_ns = 5;
  b = make_search_budget(late, 0, 2'000'000);
  EXPECT_FALSE(b.try_spend(10, 1, 1, 2'000'000, true, 0, true));
  EXPECT_EQ(b.boundary_limited, 1);
}

TEST(SearchBudget, StepsWithinTheGrantRunWithoutRenewal) {
  SearchBudget b = make_search_budget(pass(), 0, 2'000'000);                     // 100 us granted
  EXPECT_TRUE(b.try_spend(40'000, 60'000, 60'000, 2'000'000, false, 0, false));  // fits exactly
  EXPECT_EQ(b.renewals, 0u);
  EXPECT_EQ(b.granted_ns, 100'000u);
}

TEST(SearchBudget, RenewalsNeedProgressAndWorthwhileSteps) {
  // Nothing granted up front: every step needs a renewal.
  SearchBudget b = make_search_budget(pass(), 0, kMax);
  EXPECT_FALSE(b.try_spend(0, 1'000, 1'000, kMax, true, 0, true));  // no finite gain basis
  EXPECT_EQ(b.verdict, SearchStopReason::InsufficientExpectedGain);
  EXPECT_TRUE(b.try_spend(0, 1'000, 1'000, 2'000'000, true, 1, true));
  EXPECT_EQ(b.renewals, 1u);
  EXPECT_EQ(b.granted_ns, 1'000u);
  // A second renewal at the same work is refused; with more work it doubles.
  EXPECT_FALSE(b.try_spend(1'000, 1'000, 1'000, 2'000'000, true, 1, true));
  EXPECT_EQ(b.verdict, SearchStopReason::InsufficientExpectedGain);
  EXPECT_TRUE(b.try_spend(1'000, 1'000, 1'000, 2'000'000, true, 2, true));
  EXPECT_EQ(b.granted_ns, 2'000u);
  // A step costlier than its gain basis allows is refused.
  EXPECT_FALSE(b.try_spend(2'000, 200'000, 200'000, 2'000'000, true, 3, true));
  EXPECT_EQ(b.verdict, SearchStopReason::InsufficientExpectedGain);
}

TEST(SearchBudget, OneDiscoveryRenewalPerSearch) {
  SearchBudget b = make_search_budget(pass(), 0, kMax);
  EXPECT_FALSE(b.try_spend(0, 1'000, 1'000, 2'000'000, false, 1, false));  // not fresh
  EXPECT_TRUE(b.try_spend(0, 1'000, 1'000, 2'000'000, false, 1, true));
  EXPECT_EQ(b.discovery_used, 1);
  EXPECT_FALSE(b.try_spend(1'000, 1'000, 1'000, 2'000'000, false, 2, true));
  EXPECT_EQ(b.verdict, SearchStopReason::InsufficientExpectedGain);
  EXPECT_TRUE(b.try_spend(1'000, 1'000, 1'000, 2'000'000, true, 2, true));  // an improving step still renews
}

TEST(SearchBudget, StepAverageHalvesTowardsTheLatest) {
  EXPECT_EQ(update_step_average(1'000, 100, 2'100), 1'500u);
  EXPECT_EQ(update_step_average(1, 100, 50), 1u);  // never below 1, clock going back counts 0
  EXPECT_STREQ(search_stop_reason_name(SearchStopReason::InsufficientExpectedGain),
               "insufficient_expected_gain");
  EXPECT_STREQ(search_phase_name(SearchPhase::Refinement), "refinement");
}

}  // namespace
}  // namespace drelix::runtime
