// PressureSearchLedger: the memory of the materialization pressure search,
// owned by the engine's context planner, reserved once and reused by every
// search: the expansion and assessment queues (min-heaps in the orders of
// pressure_outcome.h), the identity outcome of every candidate and one flag
// byte per planning-session target ordinal. Scheduler thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/planning/pressure/portfolio.h"
#include "runtime/planning/pressure/pressure_outcome.h"

namespace drelix::runtime {

// Targets one search may create beyond the candidates' identity targets.
inline constexpr std::uint32_t kSearchTargets = 4096;

// Bits of a target's flag byte.
enum TargetFlag : std::uint8_t {
  kTargetQueued = 1,
  kTargetAssessed = 2,
  kTargetExpanded = 4,
  kTargetAdmissible = 8,
  kTargetExpandable = 16,
};

// The outcome builders' and the portfolio valuation's lists, reserved with
// the ledger (32 owner rows, 32 policies, 64 checkpoints) so that valuing a
// target allocates nothing while it stays within them (the builders read
// an assessment's recovery records in place); their contents mean nothing
// between calls.
struct OutcomeScratch {
  std::vector<PortfolioOwnerRow> rows;
  std::vector<PortfolioPolicy> policies;
  std::vector<PortfolioCheckpoint> checkpoints;
};

class PressureSearchLedger {
 public:
  PressureSearchLedger();

  // Clears the queues and identity outcomes and gives `candidates` + 4097
  // zero flag bytes.
  void reset(std::uint32_t candidates);

  // std::logic_error "Program target ordinal exceeds the bounded search
  // ledger" for an ordinal without a flag byte.
  bool test_target_bit(std::uint32_t ordinal, std::uint8_t mask) const;
  void mark_target(std::uint32_t ordinal, std::uint8_t mask);

  // Assessment queue: least cost bound, then least outcome key, on top;
  // equal keys keep their positions.
  void push_frontier(const PressureFrontierEntry& entry);
  // Requires a non-empty queue (std::logic_error otherwise).
  PressureFrontierEntry pop_frontier();
  const PressureFrontierEntry& top_frontier() const;
  bool frontier_empty() const noexcept { return frontier_.empty(); }

  void push_expansion(const ExpansionEntry& entry);
  ExpansionEntry pop_expansion();
  const ExpansionEntry& top_expansion() const;
  bool expansion_empty() const noexcept { return expansion_.empty(); }

  std::vector<MaterializationOutcome>& identity_outcomes() noexcept { return identity_; }
  OutcomeScratch& scratch() noexcept { return scratch_; }

 private:
  std::vector<ExpansionEntry> expansion_;
  std::vector<PressureFrontierEntry> frontier_;
  std::vector<MaterializationOutcome> identity_;
  std::vector<std::uint8_t> flags_;
  OutcomeScratch scratch_;
};

}  // namespace drelix::runtime
