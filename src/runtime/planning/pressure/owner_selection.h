// Which owners and candidates one pressure search weighs. Every target the
// search prices walks all owners and their checkpoints, under the
// scheduler's execution lock, so a pass weighs at most kMaxWeighedOwners
// owner entries and kMaxWeighedCandidates candidates: the root, the
// cheapest other candidates, their sources, then the owners that lose the
// least checkpoint value per unit they give back. The cap yields only where
// the weighed owners could not cover the largest shortfall (or give a
// destination) that all owners could (with what owners give back only
// together, the problem's joint release), so a cap never makes an
// admission wait that releasing every owner would allow. Scheduler thread.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/planning/pressure/pressure_search.h"

namespace drelix::runtime {

inline constexpr std::uint32_t kMaxWeighedOwners = 32;
inline constexpr std::uint32_t kMaxWeighedCandidates = 8;

struct WeighedSelection {
  std::vector<std::uint32_t> candidates;  // indices into the problem, root first, ascending
  std::vector<std::uint32_t> owners;      // indices into the problem, ascending
};

// Requires a problem that plan_materialization_pressure accepts.
WeighedSelection select_weighed(const PressureProblem& problem);

// The problem restricted to the selection: owners and candidates in the
// selection's order, owner references (sources, variants) renumbered.
PressureProblem restrict_problem(const PressureProblem& problem, const WeighedSelection& selection);

}  // namespace drelix::runtime
