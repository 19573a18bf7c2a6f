/*
 * Prices a set of checkpoints twice, at their current cost and at their cost after an action, and
 * boils the result down to totals that portfolio_loss turns into a single figure. One pass over
 * the checkpoints collects maxima per demand bit and per owner row. A second step sums those
 * maxima: an owner row adds to the benefits only under probation and to the drop only with a
 * nonzero weight. Sums saturate instead of wrapping and leave a flag in the totals.
 */
#include "runtime/planning/pressure/portfolio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>
#include <vector>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

using OwnerRow = PortfolioOwnerRow;

// Several sums share one flag through the pointer and none of them clears it, so a single overflow
// marks the whole result.
struct SaturatingSum {
  std::uint64_t value = 0;
  std::uint8_t* saturated;
  void add(std::uint64_t v) {
    // Tested before the addition, because the capped sum can no longer tell an exact hit on the
    // bound from an overflow.
    if (value > kUnboundedCost - v) *saturated = 1;
    value = saturating_add(value, v);
  }
};

constexpr std::uint64_t clipped(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

std::uint32_t retention_weight(std::uint8_t retention_kind) noexcept {
  switch (retention_kind) {
    case 1:
      return 16;
    case 2:
      return 4;
    case 3:
      return 1;
    default:
      return 0;
  }
}

PortfolioTotals value_portfolio(std::span<const PortfolioPolicy> policies,
                                std::span<const PortfolioCheckpoint> checkpoints) {
  std::vector<OwnerRow> rows;
  rows.reserve(policies.size());
  return value_portfolio(policies, checkpoints, rows);
}

PortfolioTotals value_portfolio(std::span<const PortfolioPolicy> policies,
                                std::span<const PortfolioCheckpoint> checkpoints, std::vector<OwnerRow>& rows) {
  // Rows sorted by owner ID, so each checkpoint finds its owner in log time.
  rows.clear();
  for (const PortfolioPolicy& p : policies) rows.push_back({p});
  const auto by_owner = [](const OwnerRow& a, const OwnerRow& b) { return a.policy.owner < b.policy.owner; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_owner)) std::sort(rows.begin(), rows.end(), by_owner);
  // Equal IDs are neighbours once sorted, so comparing each row with the one before it finds every
  // duplicate.
  for (std::size_t k = 1; k < rows.size(); ++k) {
    if (rows[k].policy.owner == rows[k - 1].policy.owner)
      throw std::logic_error("portfolio owner policy ID is duplicated");
  }
  std::array<std::uint64_t, 32> now{};
  std::array<std::uint64_t, 32> after{};
  for (const PortfolioCheckpoint& c : checkpoints) {
    auto row =
        std::lower_bound(rows.begin(), rows.end(), c.owner,
                         [](const OwnerRow& r, std::uint32_t owner) { return r.policy.owner < owner; });
    if (row == rows.end() || row->policy.owner != c.owner)
      throw std::logic_error("portfolio checkpoint has no owner policy");
    // With value 100, current cost 30 and cost after 80, e is 70, f is 20 and the drop is 50. A
    // checkpoint that costs more than its value counts as 0.
    const std::uint64_t e = clipped(c.value, c.current_cost);
    const std::uint64_t f = clipped(c.value, c.cost_after);
    row->best_now = std::max(row->best_now, e);
    row->best_after = std::max(row->best_after, f);
    // The drop is taken per checkpoint, not between the two bests: with 70 falling to 20 beside a
    // steady 60, the best loses 10 but the largest drop is 50.
    row->largest_drop = std::max(row->largest_drop, clipped(e, f));
    // Clearing the lowest set bit each round visits just the set bits: 0b1010 gives bits 1 and 3.
    for (std::uint32_t mask = c.demand_mask; mask != 0; mask &= mask - 1) {
      const int bit = std::countr_zero(mask);
      now[bit] = std::max(now[bit], e);
      after[bit] = std::max(after[bit], f);
    }
  }
  PortfolioTotals totals;
  SaturatingSum benefit_now{0, &totals.saturated};
  SaturatingSum benefit_after{0, &totals.saturated};
  SaturatingSum drop{0, &totals.saturated};
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    benefit_now.add(now[bit]);
    benefit_after.add(after[bit]);
  }
  for (const OwnerRow& r : rows) {
    if (r.policy.probation != 0) {
      benefit_now.add(r.best_now);
      benefit_after.add(r.best_after);
    }
    if (r.policy.weight != 0) {
      // The 128-bit product shows whether the 64-bit one saturates, which the capped value alone
      // would not tell.
      const unsigned __int128 product = static_cast<unsigned __int128>(r.policy.weight) * r.largest_drop;
      if (product > kUnboundedCost) totals.saturated = 1;
      drop.add(saturating_mul(r.policy.weight, r.largest_drop));
    }
  }
  totals.benefit_now = benefit_now.value;
  totals.benefit_after = benefit_after.value;
  totals.weighted_drop = drop.value;
  return totals;
}

// A benefit that grew does not offset the drop: 50 now, 80 after and a weighted drop of 10 give
// 10.
std::uint64_t portfolio_loss(const PortfolioTotals& totals) noexcept {
  return saturating_add(clipped(totals.benefit_now, totals.benefit_after), totals.weighted_drop);
}

}  // namespace drelix::runtime
