// Checkpoint portfolio valuation: what the cached checkpoints are worth to
// the admissions of the demand window, now and after a pressure action, in
// nanoseconds. A checkpoint's benefit is its rebuild cost less what
// recovering it costs; each demand-window admission counts the best benefit
// of the checkpoints it referenced once. Pure; scheduler thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace drelix::runtime {

struct PortfolioPolicy {
  std::uint32_t owner = 0;
  std::uint32_t weight = 0;  // 16, 4, 1 by retention kind 1, 2, 3; else 0
  std::uint8_t probation = 0;
};

struct PortfolioCheckpoint {
  std::uint32_t owner = 0;
  std::uint32_t demand_mask = 0;  // one bit per admission of the demand window
  std::uint64_t value = 0;        // rebuild (prefill) cost
  std::uint64_t current_cost = 0;
  std::uint64_t cost_after = 0;
};

struct PortfolioTotals {
  std::uint64_t benefit_now = 0;
  std::uint64_t benefit_after = 0;
  std::uint64_t weighted_drop = 0;
  std::uint8_t saturated = 0;
};

// One owner's row of a valuation: its policy and its checkpoints' best
// benefit now and after, and its largest drop.
struct PortfolioOwnerRow {
  PortfolioPolicy policy;
  std::uint64_t best_now = 0;
  std::uint64_t best_after = 0;
  std::uint64_t largest_drop = 0;
};

// The policy weight of a private owner's retention kind.
std::uint32_t retention_weight(std::uint8_t retention_kind) noexcept;

// std::logic_error "portfolio owner policy ID is duplicated" / "portfolio
// checkpoint has no owner policy". At most 32 policies.
PortfolioTotals value_portfolio(std::span<const PortfolioPolicy> policies,
                                std::span<const PortfolioCheckpoint> checkpoints);
// The same with the owner rows kept in `rows` (cleared first), whose
// capacity a caller reserves so that a valuation allocates nothing.
PortfolioTotals value_portfolio(std::span<const PortfolioPolicy> policies,
                                std::span<const PortfolioCheckpoint> checkpoints,
                                std::vector<PortfolioOwnerRow>& rows);

// (benefit now - benefit after, clipped at 0) + weighted drop, saturating.
std::uint64_t portfolio_loss(const PortfolioTotals& totals) noexcept;

}  // namespace drelix::runtime
