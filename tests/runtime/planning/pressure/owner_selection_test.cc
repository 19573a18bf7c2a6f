/*
 * Checks that planning over a reduced set of owners and candidates still answers in the numbering
 * of the whole problem. The tests shape a Fixture's problem, then look at select_weighed, which
 * returns index lists, and at the fixture's plan(), whose victims and candidate_order are compared
 * with whole-problem indices. One test also calls restrict_problem to see how references between
 * rows carry over. Because many_owners makes cost fall as the index rises, the expected owners are
 * mostly a range at the top end.
 */
#include "runtime/planning/pressure/owner_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

#include "pressure_problem_fixture.h"

namespace drelix::runtime {
namespace {
namespace owner_selection_test {

using namespace pressure_testing;

// Half-open: range(36, 40) gives 36, 37, 38, 39. first must not exceed end, or the unsigned
// subtraction wraps and asks for a huge vector.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint32_t> v(end - first);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// `count` owners of one page each; a higher index is cheaper to rebuild.
Fixture many_owners(std::uint32_t count, std::uint32_t pages_short) {
  Fixture f;
  f.problem.work_only_limit = 100'000;
  f.problem.candidates = {root(100'000, pages(pages_short))};
  // Costs run from 1000 for owner 0 down to 610 for owner 39. The arithmetic is unsigned, so with
  // more than 101 owners it would wrap.
  for (std::uint32_t u = 0; u < count; ++u) f.problem.owners.push_back(owner(1, 1000 - 10 * u, 1));
  return f;
}

TEST(PressureOwnerSelection, APassWeighsTheCheapestOwnersAndAnswersInTheWholeProblemsIndices) {
  Fixture f = many_owners(40, 4);
  const WeighedSelection s = select_weighed(f.problem);
  EXPECT_EQ(s.owners, range(40 - kMaxWeighedOwners, 40));
  EXPECT_EQ(s.candidates, std::vector<std::uint32_t>{0});
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  // Four pages short at one page per owner: 36 to 39 cover it exactly. Numbered within the 32
  // weighed owners, the same victims would read 28 to 31.
  EXPECT_EQ(plan->victims, range(36, 40));
  EXPECT_EQ(plan->candidate_order, 0u);
}

TEST(PressureOwnerSelection, TheCapYieldsWhereOnlyMoreOwnersMakeRoom) {
  // 36 pages short: the 32 cheapest owners cannot make room, 36 can.
  Fixture f = many_owners(40, 36);
  EXPECT_EQ(select_weighed(f.problem).owners, range(4, 40));
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, range(4, 40));
  // No destination without an eviction, and the cheap owners give none.
  Fixture g = many_owners(40, 0);
  g.problem.candidates[0].has_destination = false;
  // Owners 8 to 39 are exactly the 32 cheapest, so a choice by cost alone would hold nobody who
  // supplies a destination.
  for (std::uint32_t u = 8; u < 40; ++u) g.problem.owners[u].supplies_destination = false;
  const std::vector<std::uint32_t> weighed = select_weighed(g.problem).owners;
  EXPECT_EQ(weighed.size(), kMaxWeighedOwners + 1);
  EXPECT_EQ(weighed.front(), 7u);  // the cheapest that gives a slot
  const std::optional<PressurePlan> slot = g.plan();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->victims, std::vector<std::uint32_t>{7});
}

TEST(PressureOwnerSelection, SourcesAndVariantsStayWithTheirOwners) {
  Fixture f = many_owners(40, 4);
  // Owner 0, the dearest, is a candidate's source and has a Host variant.
  PressureOwner move = owner(1, 1, 1, false);
  move.variant_of = 0;
  f.problem.owners.push_back(move);
  PressureCandidate resume = root(10, pages(4));
  resume.id = 1;
  resume.source_owner = 0;
  f.problem.candidates.push_back(resume);
  const WeighedSelection s = select_weighed(f.problem);
  ASSERT_EQ(s.owners.size(), kMaxWeighedOwners);
  EXPECT_EQ(s.owners.front(), 0u);
  EXPECT_EQ(s.owners.back(), 40u);
  // Owner 0 and its variant at index 40 take two of the 32 places. The other 30 go to the cheapest
  // of the rest, so this entry is 40 - 30 = 10.
  EXPECT_EQ(s.owners[1], 40u - (kMaxWeighedOwners - 2));
  const PressureProblem r = restrict_problem(f.problem, s);
  // Both references are positions in the restricted list. Owner 0 stays first there, so its old
  // and new index coincide.
  EXPECT_EQ(r.candidates[1].source_owner, 0u);
  EXPECT_EQ(r.owners.back().variant_of, 0u);
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->candidate_order, 1u);
  EXPECT_EQ(plan->victims, range(36, 40));
}

TEST(PressureOwnerSelection, TheOwnerSidesRecoveryJudgesAWeighedPassInTheWholeProblemsNumbering) {
  Fixture f = many_owners(40, 4);
  // Without this flag the expectations inside the callback would pass unnoticed if it were never
  // called.
  bool consulted = false;
  f.problem.assess_recovery = [&](std::uint32_t candidate, std::span<const OwnerSelection> owners,
                                  RecoveryArenas& out) {
    consulted = true;
    EXPECT_EQ(candidate, 0u);
    for (const OwnerSelection& o : owners) {
      EXPECT_GE(o.owner.id, 40 - kMaxWeighedOwners);
      if (o.option == nullptr) continue;
      EXPECT_EQ(o.option->row.entry, o.owner.id);  // each owner's whole release
      // What an acting owner loses: its one checkpoint, rebuilt from the root.
      const OwnerCheckpoint& k = f.problem.owners.at(o.owner.id).checkpoints.at(0);
      // The record's run starts at alternatives.size(), read before the alternative is appended.
      // Swapping the two pushes would point it one past its entry.
      out.impacts.push_back({o.owner, k.key, out.alternatives.size(), 1, 0});
      out.alternatives.push_back(k.alternatives.at(0));
      ++out.work;
    }
    return true;
  };
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(consulted);
  std::vector<std::uint32_t> victims = plan->victims;
  std::sort(victims.begin(), victims.end());
  EXPECT_EQ(victims, range(36, 40));
  // The verdicts name the victims as the whole problem does.
  std::vector<std::uint32_t> judged;
  for (const CheckpointVerdict& v : plan->checkpoint_verdicts) {
    EXPECT_EQ(v.kept, 0);
    judged.push_back(v.owner);
  }
  std::sort(judged.begin(), judged.end());
  EXPECT_EQ(judged, victims);
}

TEST(PressureOwnerSelection, APassWeighsTheRootAndTheCheapestCandidates) {
  Fixture f;
  f.problem.work_only_limit = 100'000;
  f.problem.candidates = {root(100'000, pages(1))};
  for (std::uint32_t k = 1; k < 12; ++k) {
    PressureCandidate c = root(5000 - 100 * k, pages(1));
    c.id = k;
    f.problem.candidates.push_back(c);
  }
  f.problem.owners = {owner(1, 10, 1), owner(1, 20, 1)};
  const WeighedSelection s = select_weighed(f.problem);
  std::vector<std::uint32_t> expected{0};
  // Candidate 0 is the dearest but keeps a place. The others go to the highest indices, which cost
  // least: candidate 11 costs 5000 - 1100 = 3900.
  for (const std::uint32_t k : range(12 - (kMaxWeighedCandidates - 1), 12)) expected.push_back(k);
  EXPECT_EQ(s.candidates, expected);
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->candidate_order, 11u);
  EXPECT_EQ(plan->outcome.candidate_order, 11u);
  EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{0});
}

}  // namespace owner_selection_test
}  // namespace
}  // namespace drelix::runtime
