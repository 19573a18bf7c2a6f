#include "runtime/planning/pressure/capture_planner.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runtime/planning/pressure/problem_session.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

q::ContextResources pages(std::uint32_t n) {
  q::ContextResources r;
  r.main_kv_pages = n;
  return r;
}

// The capture: its prefix is worth 1000 ns to rebuild and 100 ns to recover,
// and the latest admission (bit 0) asked for it.
CapturePlanningInput capture(std::span<const PortfolioPolicy> policies,
                             std::span<const PortfolioCheckpoint> checkpoints, std::uint32_t budget = 64) {
  CapturePlanningInput in;
  in.shared_possible = true;
  in.policies = policies;
  in.checkpoints = checkpoints;
  in.demand_mask = 0b1;
  in.prefill_cost = 1000;
  in.recovery_cost = 100;
  in.step_budget = budget;
  return in;
}

constexpr q::ProgramEpoch kEpoch = 7;

// A capture planning session over `owners`, for a capture assessed at
// kEpoch.
q::CapturePressurePlanning planning_over(ProblemSessionProgram& owners) {
  auto candidate = std::make_unique<q::CapturePressurePlan>();
  candidate->epoch = kEpoch;
  const std::uint32_t capture_id = 0;
  // Each owner's handle names its slot by its ID.
  q::CapturePlanningOwners handles;
  for (const std::uint32_t id : owners.private_ids()) handles.privates.push_back({id, {nullptr, id, 1}});
  for (const std::uint32_t id : owners.shared_ids()) handles.shareds.push_back({id, {nullptr, id, 1}});
  return q::CapturePressurePlanning(
      q::CapturePressureCandidate(std::move(candidate)),
      std::make_unique<PressurePlanningSession>(owners, std::span(&capture_id, 1), owners.private_ids(),
                                                owners.shared_ids()),
      std::move(handles));
}

// The capture as the one candidate: it lacks `shortfall`, and `headroom`
// stays free beside it.
PressureProblem capture_problem(q::ContextResources shortfall, q::ContextResources headroom = {}) {
  PressureProblem p;
  PressureCandidate c;
  c.shortfall = shortfall;
  c.headroom = headroom;
  p.candidates.push_back(c);
  p.capacity = pages(64);
  return p;
}

// A way back that prefills `tokens`.
q::RecoveryAlternative prefilling(std::uint64_t tokens) {
  q::RecoveryAlternative r;
  r.prefill.tokens = tokens;
  return r;
}

// Rebuilding any checkpoint here costs more than it is worth.
constexpr std::uint64_t kRebuildTokens = 10'000'000;

// An owner that frees `released` and holds `checkpoints` checkpoints (keys
// {0, 16, 0}, {0, 32, 0}, ...), each only rebuilt once it goes.
PressureOwner owner_freeing(q::ContextResources released, std::uint32_t checkpoints) {
  PressureOwner o;
  o.released = released;
  for (std::uint32_t k = 0; k < checkpoints; ++k) {
    OwnerCheckpoint c;
    c.key = {0, 16 * (k + 1), 0};
    c.alternatives = {prefilling(kRebuildTokens)};
    o.checkpoints.push_back(c);
  }
  return o;
}

// Plans the capture over private owners that are released whole: it lacks
// `shortfall`; owner u frees `released[u]` and holds `checkpoints[u]`
// checkpoints.
CapturePlan plan_over(CapturePlanner& planner, q::ContextResources shortfall,
                      std::vector<q::ContextResources> released, std::vector<std::uint32_t> checkpoints,
                      const CapturePlanningInput& in) {
  PressureProblem problem = capture_problem(shortfall);
  for (std::size_t u = 0; u < released.size(); ++u) problem.owners.push_back(owner_freeing(released[u], checkpoints.at(u)));
  ProblemSessionProgram owners(problem, static_cast<std::uint32_t>(released.size()));
  q::CapturePressurePlanning planning = planning_over(owners);
  return planner.plan_shared_capture(planning, generic_context_cost_model(), in);
}

TEST(CapturePlanner, MalformedInputIsRefused) {
  CapturePlanner planner;
  struct Case {
    bool shared_possible;
    std::uint32_t budget;
  };
  for (const Case c : {Case{true, 0}, Case{true, 4097}, Case{false, 8}}) {
    CapturePlanningInput in = capture({}, {}, c.budget);
    in.shared_possible = c.shared_possible;
    EXPECT_THROW(plan_over(planner, {}, {}, {}, in), std::invalid_argument) << c.budget;
  }
}

// Two owners each free the two pages the capture lacks. A is cheap to lose
// (retention kind 3, nobody asked for it); B holds a prefix a recent
// admission asked for and is kept at a high retention weight. The capture
// evicts A, and is worth its own benefit less A's weighted drop.
TEST(CapturePlanner, ATightPoolEvictsTheLowerValueOwner) {
  const std::vector<PortfolioPolicy> policies = {{0, retention_weight(3), 0}, {1, retention_weight(1), 0}};
  const std::vector<PortfolioCheckpoint> checkpoints = {{0, 0b00, 200, 50, 0}, {1, 0b10, 5000, 100, 0}};
  const std::vector<q::CheckpointKey> keys = {{0, 16, 0}, {0, 16, 0}};
  CapturePlanningInput in = capture(policies, checkpoints);
  in.checkpoint_keys = keys;
  CapturePlanner planner;
  const CapturePlan plan = plan_over(planner, pages(2), {pages(2), pages(2)}, {1, 1}, in);
  ASSERT_TRUE(plan.present);
  EXPECT_EQ(plan.evicted, std::vector<std::uint32_t>{0});
  EXPECT_EQ(plan.target_ordinal, 1u);
  // The root, both single evictions, and both together (a fitting target
  // is expanded as well).
  EXPECT_EQ(plan.targets_assessed, 4u);
  ASSERT_EQ(plan.actions.size(), 1u);  // the sealed capture releases A whole
  EXPECT_EQ(plan.actions[0].owner_id, 0u);
  EXPECT_EQ(plan.actions[0].evicts_whole_owner, 1u);
  EXPECT_FALSE(plan.sealed.candidate.empty());
  EXPECT_EQ(plan.sealed.epoch, kEpoch);
  EXPECT_EQ(plan.valuation.benefit_now, 4900u);
  EXPECT_EQ(plan.valuation.benefit_after, 4900u + 900u);
  EXPECT_EQ(plan.valuation.weighted_drop, 150u);
  EXPECT_EQ(plan.valuation.net_gain, 750u);

  // When only B frees enough, the capture is not worth B's loss.
  EXPECT_FALSE(plan_over(planner, pages(2), {pages(1), pages(2)}, {1, 1}, in).present);
}

// One owner frees the two pages the capture lacks either whole or by moving
// its KV to Host (its checkpoint is kept, the owner side's recovery record
// says how it comes back then, and the copy needs Host bytes the headroom
// holds). A move that keeps the checkpoint cheap wins, and the plan names
// the move and keeps the checkpoint; a move after which recovering costs as
// much as rebuilding gains nothing over the release and loses by its copy.
TEST(CapturePlanner, AKeptCheckpointMakesALesserActionWinOverTheWholeRelease) {
  const std::vector<PortfolioPolicy> policies = {{0, retention_weight(3), 0}};
  const std::vector<PortfolioCheckpoint> checkpoints = {{0, 0b00, 2'000'000, 500'000, 0}};
  const std::vector<q::CheckpointKey> keys = {{0, 150, 0}};
  struct Case {
    q::RecoveryAlternative way_back;
    bool moves;
  };
  q::RecoveryAlternative copy_back;
  copy_back.h2d = {4096, 1};
  for (const Case& c : {Case{copy_back, true}, Case{prefilling(kRebuildTokens), false}}) {
    SCOPED_TRACE(c.moves);
    q::ContextResources headroom;
    headroom.host_kv_bytes = 1u << 30;
    PressureProblem problem = capture_problem(pages(2), headroom);
    problem.owners.push_back(owner_freeing(pages(2), 1));
    problem.owners[0].checkpoints[0].key = keys[0];
    PressureOwner move;
    move.variant_of = 0;
    move.released = pages(2);
    move.required.host_kv_bytes = 4096;
    move.kv_actions = 1;
    move.copies = {4096, 1};
    move.recovery = {{keys[0], {prefilling(kRebuildTokens), c.way_back}, 1}};
    problem.owners.push_back(move);
    ProblemSessionProgram owners(problem, 2, {1, 0});
    CapturePlanningInput in = capture(policies, checkpoints);
    in.checkpoint_keys = keys;
    in.prefill_cost = 10'000'000;
    CapturePlanner planner;
    q::CapturePressurePlanning planning = planning_over(owners);
    const CapturePlan plan = planner.plan_shared_capture(planning, generic_context_cost_model(), in);
    ASSERT_TRUE(plan.present);
    ASSERT_EQ(plan.actions.size(), 1u);
    EXPECT_EQ(plan.actions[0].action, c.moves ? 1u : 0u);
    EXPECT_EQ(plan.evicted.empty(), c.moves);
    ASSERT_EQ(plan.verdicts.size(), 1u);
    EXPECT_EQ(plan.verdicts[0].key, keys[0]);
    EXPECT_EQ(plan.verdicts[0].kept, c.moves ? 1u : 0u);
    // Sealing wrote the owner's victim row: its KV moves, or it goes whole.
    const q::CapturePressurePlan& rows = *plan.sealed.candidate.impl();
    ASSERT_EQ(rows.private_victims.size(), 1u);
    EXPECT_EQ(rows.private_victims[0].owner.slot, 0u);
    EXPECT_EQ(rows.private_victims[0].disposition, c.moves ? 0u : 1u);
    EXPECT_TRUE(rows.private_victims[0].checkpoint_drops.empty());
    EXPECT_TRUE(rows.shared_victims.empty());
  }
}

TEST(CapturePlanner, FewerActionsWinAtEqualGainAndTheRootNeedsNone) {
  CapturePlanner planner;
  // E and F free one page each, G two: G alone beats E with F.
  const CapturePlan plan =
      plan_over(planner, pages(2), {pages(1), pages(1), pages(2)}, {0, 0, 0}, capture({}, {}));
  ASSERT_TRUE(plan.present);
  EXPECT_EQ(plan.evicted, std::vector<std::uint32_t>{2});
  EXPECT_EQ(plan.valuation.net_gain, 900u);

  // Without a shortfall the root fits; a budget of one step assesses only it.
  const CapturePlan root = plan_over(planner, {}, {pages(2)}, {1}, capture({}, {}, 1));
  ASSERT_TRUE(root.present);
  EXPECT_TRUE(root.evicted.empty());
  EXPECT_EQ(root.targets_assessed, 1u);
}

TEST(CapturePlanner, AnExpansionBeyondTheTargetBudgetIsReleased) {
  CapturePlanner planner;
  // The root does not fit; its three successors exceed the one target left.
  const CapturePlan plan =
      plan_over(planner, pages(2), {pages(2), pages(2), pages(2)}, {0, 0, 0}, capture({}, {}, 2));
  EXPECT_FALSE(plan.present);
  EXPECT_EQ(plan.targets_assessed, 1u);
  // With room for them, the first fitting successor is the plan.
  const CapturePlan wide =
      plan_over(planner, pages(2), {pages(2), pages(2), pages(2)}, {0, 0, 0}, capture({}, {}, 4));
  ASSERT_TRUE(wide.present);
  EXPECT_EQ(wide.evicted, std::vector<std::uint32_t>{0});
}

// A private owner (ID 0) and a shared publication (ID 1) the planning
// session knows by its shared ID: only the publication frees enough, and the
// sealed plan names it as the shared owner it acts on.
TEST(CapturePlanner, ASharedOwnerIsPlannedUnderItsSharedID) {
  PressureProblem problem = capture_problem(pages(2));
  for (std::uint32_t u = 0; u < 2; ++u) problem.owners.push_back(owner_freeing(pages(u + 1), 0));
  ProblemSessionProgram owners(problem, 1);
  ASSERT_EQ(owners.private_ids(), std::vector<std::uint32_t>{0});
  ASSERT_EQ(owners.shared_ids(), std::vector<std::uint32_t>{1});
  q::CapturePressurePlanning planning = planning_over(owners);
  CapturePlanner planner;
  const CapturePlan plan = planner.plan_shared_capture(planning, generic_context_cost_model(), capture({}, {}));
  ASSERT_TRUE(plan.present);
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(plan.actions[0].owner_id, 1u);
  EXPECT_EQ(plan.actions[0].shared, 1u);
  EXPECT_EQ(plan.actions[0].evicts_whole_owner, 1u);
  const q::CapturePressurePlan& rows = *plan.sealed.candidate.impl();
  EXPECT_TRUE(rows.private_victims.empty());
  ASSERT_EQ(rows.shared_victims.size(), 1u);
  EXPECT_EQ(rows.shared_victims[0].owner.slot, 1u);
  EXPECT_EQ(rows.shared_victims[0].disposition, 1u);
  EXPECT_TRUE(rows.shared_victims[0].state_actions.empty());
}

TEST(CapturePlanner, ValuationCountsDemandProbationReplacementAndWaiters) {
  CaptureTargetAssessment root;
  struct Case {
    const char* name;
    std::uint32_t demand_mask;
    std::uint8_t flags;
    bool replaces;
    std::uint32_t waiting;
    std::uint64_t cost_total;
    std::uint64_t net_gain;            // 0: not worth it
    std::uint64_t recorded_after = 0;  // the target's recovery record of owner 0's checkpoint (0: none)
  };
  // The replaced publication (owner 0) is worth 300 to bit 1.
  const std::vector<PortfolioPolicy> policies = {{0, 0, 0}};
  const std::vector<PortfolioCheckpoint> checkpoints = {{0, 0b10, 400, 100, 0}};
  const std::vector<q::CheckpointKey> keys = {{0, 16, 0}};
  const Case cases[] = {
      {"in demand", 0b1, 0, false, 0, 0, 900},
      {"nobody asked", 0, 0, false, 0, 0, 0},
      {"asked explicitly", 0, 1, false, 0, 0, 900},
      {"replacing loses its benefit", 0b1, 0, true, 0, 0, 600},
      {"a recovery record prices its checkpoint", 0b1, 0, false, 0, 0, 600, 400},
      {"a record no dearer than now keeps it", 0b1, 0, false, 0, 0, 900, 100},
      {"waiters pay the actions' transfers", 0b1, 0, false, 2, 250, 900 - 3 * 200},
      {"transfers dearer than the gain", 0b1, 0, false, 9, 250, 0},
  };
  for (const Case& c : cases) {
    CapturePlanningInput in = capture(policies, checkpoints);
    in.checkpoint_keys = keys;
    in.demand_mask = c.demand_mask;
    in.capture_flags = c.flags;
    in.replaces_owner = c.replaces;
    in.waiting_requests = c.waiting;
    in.own_transfer_cost = 50;
    root.cost_total = c.cost_total == 0 ? 50 : c.cost_total;
    root.impacts.clear();
    if (c.recorded_after != 0) root.impacts.push_back({0, keys[0], c.recorded_after, 1});
    const CaptureValuation v = value_capture_pressure(in, root);
    EXPECT_EQ(v.net_gain, c.net_gain) << c.name;
    EXPECT_EQ(v.worth_it, c.net_gain != 0) << c.name;
  }
  root.impacts.clear();
  const std::vector<PortfolioPolicy> full = {{std::numeric_limits<std::uint32_t>::max(), 0, 0}};
  EXPECT_THROW(value_capture_pressure(capture(full, {}), root), std::overflow_error);
  // The records must name the portfolio's checkpoints, each once.
  CapturePlanningInput in = capture(policies, checkpoints);
  in.checkpoint_keys = keys;
  for (const std::vector<CaptureRecoveryImpact>& impacts :
       {std::vector<CaptureRecoveryImpact>{{0, {0, 99, 0}, 100, 1}},
        std::vector<CaptureRecoveryImpact>{{0, keys[0], 100, 1}, {0, keys[0], 100, 1}}}) {
    root.impacts = impacts;
    EXPECT_THROW(value_capture_pressure(in, root), std::logic_error);
  }
}

// Among the plans of one capture's options a larger net gain wins; at equal
// gain the vacant slot (option 0) beats a replacement and a lower slot's
// replacement a higher one's; at equal option the smaller target ordinal.
TEST(CapturePlanner, AtEqualGainTheVacantSlotBeatsAReplacement) {
  const auto plan = [](std::uint64_t gain, std::uint32_t option, std::uint32_t target) {
    CapturePlan p;
    p.present = true;
    p.valuation.net_gain = gain;
    p.option_ordinal = option;
    p.target_ordinal = target;
    return p;
  };
  const CapturePlan vacant = plan(10, 0, 3);
  const CapturePlan low = plan(10, 1, 0);
  const CapturePlan high = plan(10, 4, 0);
  EXPECT_TRUE(better_capture_plan(vacant, &low));
  EXPECT_FALSE(better_capture_plan(low, &vacant));
  EXPECT_TRUE(better_capture_plan(low, &high));
  EXPECT_FALSE(better_capture_plan(high, &low));
  EXPECT_TRUE(better_capture_plan(plan(11, 4, 0), &vacant));
  EXPECT_TRUE(better_capture_plan(plan(10, 0, 2), &vacant));
  EXPECT_FALSE(better_capture_plan(plan(10, 0, 3), &vacant));  // a complete tie keeps the earlier
  CapturePlan absent = plan(99, 0, 0);
  absent.present = false;
  EXPECT_FALSE(better_capture_plan(absent, &vacant));
  EXPECT_TRUE(better_capture_plan(high, nullptr));
}

}  // namespace
}  // namespace drelix::runtime
