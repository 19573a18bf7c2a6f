// Pressure planning through the Program's own owner side, on a Program
// built on the tiny model: a candidate is prepared only when it can begin as
// it stands; a session over kept continuations finds targets whose owner
// options the Program built, every fitting target it finds seals into a
// candidate the Program begins, the admitted request answers as a Program
// without a cache does, and once the Program changes the session refuses.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kept_victims.h"
#include "models/qwen3_5/program/facade/pressure_planning_session.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace pressure_planning_test {

using test_errors::error_of;
using testing::ids_prompt;
using testing::plan_of;
using testing::run_and_keep;
using testing::TinyProgram;


// The answer of a Program that keeps nothing.
std::vector<std::int32_t> plain_answer(TinyProgram& plain, const std::vector<TokenId>& ids) {
  const std::vector<std::int32_t> tokens =
      testing::admit_root_and_generate(plain, ids, plan_of(plain, ids, false), 3);
  plain.program->discard_sequence(testing::lane_capability(plain, 0));
  return tokens;
}

TEST(PressurePlanning, CandidatesArePreparedOnlyWhenTheyCanBeginAsTheyStand) {
  TinyProgram p;
  const std::vector<TokenId> ids = testing::synthetic(100, 3);
  const RequestPlan plan = plan_of(p, ids, true);
  const IdentityMaterializationAssessment root =
      p.program->assess_identity_materialization(ids_prompt(ids), plan, 0, nullptr, nullptr, std::nullopt, 0);
  EXPECT_FALSE(
      p.program->prepare_pressure_candidate(IdentityMaterializationAssessment(), ids_prompt(ids), {}));

  std::optional<PressurePlanningCandidate> c =
      p.program->prepare_pressure_candidate(root, ids_prompt(ids), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->epoch, p.program->epoch());
  EXPECT_TRUE(c->victims.empty() && c->shared_victims.empty());
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(*c, ids_prompt(ids)), 0u);
  // A prompt of another length contradicts the assessment.
  EXPECT_FALSE(p.program->prepare_pressure_candidate(root, ids_prompt(testing::synthetic(101, 3)), {}));

  ASSERT_EQ(p.program->begin_materialization(*c, ids_prompt(ids), nullptr), 0u);
  // While the transaction is installed nothing is prepared, and the
  // candidate made before it is stale.
  EXPECT_FALSE(p.program->prepare_pressure_candidate(root, ids_prompt(ids), {}));
  EXPECT_EQ(p.program->begin_materialization(*c, ids_prompt(ids), nullptr), 1u);
  EXPECT_EQ(testing::finish_transaction(p).status, 1u);
}

TEST(PressurePlanning, StartRefusesEmptyCandidatesAndUnevenSpans) {
  TinyProgram p;
  const std::vector<TokenId> ids = testing::synthetic(40, 2);
  PressurePlanningCandidate c = testing::assess_candidate(p, ids_prompt(ids), plan_of(p, ids, true));
  const PressurePlanningCandidate empty;
  const std::uint32_t id = 0;
  for (const PressurePlanningCandidate* bad :
       {static_cast<const PressurePlanningCandidate*>(nullptr), &empty}) {
    const PressurePlanningCandidate* list[] = {&c, bad};
    const std::uint32_t ids2[] = {0, 1};
    EXPECT_EQ(error_of([&] { p.program->start_pressure_planning(list, ids2, {}, {}, {}, {}); }),
              "pressure planning candidate is empty");
  }
  const PressurePlanningCandidate* one[] = {&c};
  const std::uint32_t owner_ids[] = {4};
  EXPECT_EQ(
      error_of([&] { p.program->start_pressure_planning(one, std::span(&id, 1), {}, owner_ids, {}, {}); }),
      "pressure planning spans differ in length");
}

// Seeded rounds on a short Device KV pool: kept continuations fill it until
// a new prompt no longer fits, then a session over them and two candidates
// (the prompt into either lane) is walked target by target.
TEST(PressurePlanning, EveryFittingTargetSealsAndTheChosenOneAnswersAsWithoutCache) {
  testing::ProgramOptions variation;
  variation.private_continuations = 6;
  variation.device_state_slots = 10;
  TinyProgram p(false, 512, variation);
  TinyProgram plain;
  std::vector<ContinuationHandle> kept;
  std::uint32_t sealed_total = 0;
  std::uint32_t lesser_total = 0;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<TokenId> ids = testing::synthetic(150 + rng() % 60, 50 + seed);
    const RequestPlan plan = plan_of(p, ids, true);
    // Fill the pool until the new prompt is short of room.
    for (std::uint32_t fill = 0; fill < 6; ++fill) {
      const IdentityMaterializationAssessment a = p.program->assess_identity_materialization(
          ids_prompt(ids), plan, 0, nullptr, nullptr, std::nullopt, 0);
      if (a.outcome().blocked != 0) break;
      run_and_keep(p, testing::synthetic(60 + rng() % 80, 100 * seed + fill), kept);
    }
    // Keep only the live ones (a take-over or a release may have ended some).
    std::erase_if(kept, [&](const ContinuationHandle& h) {
      return !p.program->impl()->storage().is_live_private_continuation(h);
    });
    PressurePlanningCandidate lane0 = testing::assess_candidate(p, ids_prompt(ids), plan);
    PressurePlanningCandidate lane1;
    lane1.assessment = p.program->assess_identity_materialization(ids_prompt(ids), plan, 1, nullptr, nullptr,
                                                                  std::nullopt, 0);
    lane1.epoch = p.program->epoch();
    ASSERT_EQ(lane0.assessment.outcome().blocked, 1u);
    EXPECT_FALSE(p.program->prepare_pressure_candidate(lane0.assessment, ids_prompt(ids), {}));
    const PressurePlanningCandidate* candidates[] = {&lane0, &lane1};
    const std::uint32_t candidate_ids[] = {7, 9};
    std::vector<std::uint32_t> owner_ids;
    for (std::uint32_t k = 0; k < kept.size(); ++k) owner_ids.push_back(10 + k);
    PressurePlanningSession session =
        p.program->start_pressure_planning(candidates, candidate_ids, kept, owner_ids, {}, {});

    // Breadth first from each candidate's identity and maximal targets.
    std::deque<runtime::PressureTargetRef> queue;
    for (const std::uint32_t c : candidate_ids) {
      queue.push_back(session.candidate_index(c));
      queue.push_back(session.maximal_target(static_cast<std::int32_t>(c)));
    }
    std::vector<PressurePlanningCandidate> sealed;
    for (std::uint32_t runs = 0; !queue.empty() && runs < 48; ++runs) {
      const runtime::PressureTargetRef t = queue.front();
      queue.pop_front();
      runtime::PressureAssessment a = session.run(t);
      const bool expandable = a.expandable != 0;
      if (a.kind == runtime::PressureOutcomeKind::Fits) {
        for (const runtime::OwnerActionSummary& o : a.actions) lesser_total += o.evicts_whole_owner == 0;
        std::optional<PressurePlanningCandidate> s =
            session.seal_as_materialization(std::move(a), ids_prompt(ids), {});
        ASSERT_TRUE(s) << "a fitting target did not seal";
        EXPECT_EQ(p.program->impl()->check_pressure_candidate(*s, ids_prompt(ids)), 0u);
        EXPECT_EQ(s->epoch, p.program->epoch());
        sealed.push_back(std::move(*s));
      }
      if (!expandable) continue;
      runtime::PressureExpansion x = session.expand_target(t, runtime::kUnboundedOwnerLimit);
      const runtime::CommittedExpansion committed = session.commit_prepared_target(x);
      queue.insert(queue.end(), committed.targets.begin(), committed.targets.end());
    }
    ASSERT_FALSE(sealed.empty());
    sealed_total += static_cast<std::uint32_t>(sealed.size());

    // The chosen candidate installs with its victims giving way; then the
    // session is stale.
    const PressurePlanningCandidate& chosen = sealed[rng() % sealed.size()];
    const std::uint32_t lane = chosen.assessment.impl()->lane;
    ASSERT_EQ(p.program->begin_materialization(chosen, ids_prompt(ids), nullptr), 0u);
    EXPECT_NE(error_of([&] { session.run(session.candidate_index(7)); }), "");
    const MaterializationResult r = testing::finish_transaction(p);
    ASSERT_EQ(r.status, 1u);
    EXPECT_EQ(p.generate(lane, 3), plain_answer(plain, ids));
    const TerminalRetention retained = p.program->retain_terminal_sequence(testing::lane_capability(p, lane));
    if (retained.continuation) kept.push_back(*retained.continuation);
  }
  EXPECT_GT(sealed_total, 4u);
  EXPECT_GT(lesser_total, 0u);  // some fitting targets keep an owner with a lesser action
}

}  // namespace pressure_planning_test
}  // namespace
}  // namespace drelix::models::qwen3_5
