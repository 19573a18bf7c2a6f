/*
 * Checks how value_portfolio folds policy and checkpoint rows into totals, and how portfolio_loss
 * reduces those to one number: the benefit lost between now and after, plus the weighted drop. The
 * rows are small enough to work out by hand.
 */
#include "runtime/planning/pressure/portfolio.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace drelix::runtime {
namespace {

TEST(Portfolio, DemandCountsTheBestBenefitOncePerAdmission) {
  const std::vector<PortfolioPolicy> policies = {{0, 0, 0}, {1, 0, 0}};
  // Admission bit 0 referenced both checkpoints; bit 1 only the second.
  const std::vector<PortfolioCheckpoint> checkpoints = {{0, 0b01, 1000, 100, 100}, {1, 0b11, 500, 100, 500}};
  const PortfolioTotals t = value_portfolio(policies, checkpoints);
  // Bit 0 takes the better of 900 and 400, bit 1 only 400. Afterwards the second checkpoint is
  // worth 500 - 500 = 0, so bit 1 adds nothing.
  EXPECT_EQ(t.benefit_now, 900u + 400u);
  EXPECT_EQ(t.benefit_after, 900u + 0u);
  EXPECT_EQ(t.weighted_drop, 0u);  // retention kind 0 weighs nothing
  EXPECT_EQ(portfolio_loss(t), 400u);
}

TEST(Portfolio, RecoveryDearerThanTheValueIsNoBenefit) {
  const PortfolioTotals t = value_portfolio(std::vector<PortfolioPolicy>{{0, 0, 1}},
                                            std::vector<PortfolioCheckpoint>{{0, 0b1, 100, 500, 900}});
  // 100 - 500 is held at zero instead of wrapping around as an unsigned value.
  EXPECT_EQ(t.benefit_now, 0u);
  EXPECT_EQ(t.benefit_after, 0u);
}

TEST(Portfolio, RetentionWeightsTheLargestDropAndProbationCountsTheOwner) {
  EXPECT_EQ(retention_weight(1), 16u);
  EXPECT_EQ(retention_weight(2), 4u);
  EXPECT_EQ(retention_weight(3), 1u);
  EXPECT_EQ(retention_weight(0), 0u);
  const std::vector<PortfolioPolicy> policies = {{4, retention_weight(2), 0}, {9, 0, 1}};
  const std::vector<PortfolioCheckpoint> checkpoints = {
      {4, 0, 1000, 0, 1000}, {4, 0, 300, 0, 0}, {9, 0, 50, 10, 50}};
  const PortfolioTotals t = value_portfolio(policies, checkpoints);
  // Only owner 4's largest drop counts, 1000 at weight 4; its second checkpoint loses nothing. No
  // admission bits are set, so benefit_now comes from owner 9 alone: 50 - 10.
  EXPECT_EQ(t.weighted_drop, 4u * 1000u);
  EXPECT_EQ(t.benefit_now, 40u);  // the probation owner's best benefit
  EXPECT_EQ(t.benefit_after, 0u);
  EXPECT_EQ(portfolio_loss(t), 4040u);
}

TEST(Portfolio, SaturatesAndRefusesBadRows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const PortfolioTotals t = value_portfolio(std::vector<PortfolioPolicy>{{0, 16, 0}},
                                            std::vector<PortfolioCheckpoint>{{0, 0b11, kMax, 0, kMax}});
  EXPECT_EQ(t.saturated, 1);
  // Two admissions each bring kMax, so the sum sticks at the maximum and the flag records it.
  EXPECT_EQ(t.benefit_now, kMax);
  // An owner may have one policy row, and a checkpoint's owner must have one.
  EXPECT_THROW(value_portfolio(std::vector<PortfolioPolicy>{{1, 0, 0}, {1, 0, 0}}, {}), std::logic_error);
  EXPECT_THROW(value_portfolio(std::vector<PortfolioPolicy>{{1, 0, 0}},
                               std::vector<PortfolioCheckpoint>{{2, 0, 1, 0, 0}}),
               std::logic_error);
}

}  // namespace
}  // namespace drelix::runtime
