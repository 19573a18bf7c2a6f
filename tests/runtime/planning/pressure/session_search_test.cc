// The pressure search over a session its caller opens and seals (the
// Program's, in the engine): over seeded problems it chooses what the
// search over the problem's own session chooses, seals every target it
// selects, and a refused seal is an error, never an answer.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pressure_problem_fixture.h"
#include "runtime/planning/pressure/owner_selection.h"
#include "runtime/planning/pressure/problem_session.h"

namespace drelix::runtime {
namespace {
namespace session_search_test {

using namespace pressure_testing;

// Owners of random sizes and worth, a root short of a few pages and one
// take-over candidate of the first owner.
PressureProblem seeded_problem(std::uint32_t seed, std::uint32_t owners) {
  std::mt19937 rng(seed);
  Fixture f;
  PressureProblem p = f.problem;
  p.cost_model = nullptr;
  p.now = {};
  p.work_only_limit = 2048;
  p.candidates.push_back(root(200 + rng() % 200, pages(1 + rng() % 6), rng() % 2 == 0));
  for (std::uint32_t u = 0; u < owners; ++u) p.owners.push_back(owner(1 + rng() % 4, 20 + rng() % 300, rng() % 50));
  PressureCandidate takeover = root(rng() % 100, pages(rng() % 4), true);
  takeover.id = 1;
  takeover.source_owner = 0;
  takeover.cached_tokens = 100;
  p.candidates.push_back(takeover);
  return p;
}

// Hooks over a session of the problem's own owner side, as a caller would
// open one; `refuse` makes the seal refuse.
struct OwnSession {
  explicit OwnSession(const PressureProblem& p) : side(p) {}
  ProblemSessionProgram side;
  std::optional<PressurePlanningSession> session;
  std::vector<std::uint32_t> opened_owners;
  std::uint32_t seals = 0;
  bool refuse = false;

  PressureSessionHooks hooks(const PressureProblem& p) {
    PressureSessionHooks h;
    h.open = [this, &p](std::span<const std::uint32_t> candidates,
                        std::span<const std::uint32_t> owners) -> PressurePlanningSession& {
      opened_owners.assign(owners.begin(), owners.end());
      std::vector<std::uint32_t> ids;
      for (const std::uint32_t c : candidates) ids.push_back(p.candidates.at(c).id);
      // The k-th owner is session owner ID k, as the side numbers them.
      std::vector<std::uint32_t> owner_ids(owners.size());
      for (std::uint32_t k = 0; k < owner_ids.size(); ++k) owner_ids[k] = k;
      session.emplace(side, ids, owner_ids, std::span<const std::uint32_t>{}, 0);
      return *session;
    };
    h.seal = [this](PressureAssessment a) {
      ++seals;
      return !refuse && session->seal_as_materialization(std::move(a)).has_value();
    };
    return h;
  }
};

TEST(SessionSearch, SeededSearchesChooseAsTheProblemsOwnSessionAndSealEveryChoice) {
  const ContextCostModel model = token_model();
  std::uint32_t searched = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    PressureProblem p = seeded_problem(seed, 2 + seed % 6);
    p.cost_model = &model;
    PressureSearchLedger own_ledger;
    const std::optional<PressurePlan> own = plan_materialization_pressure(own_ledger, p);
    OwnSession s(p);
    PressureSearchLedger ledger;
    const std::optional<PressurePlan> hooked = plan_materialization_pressure(ledger, p, s.hooks(p));
    ASSERT_EQ(own.has_value(), hooked.has_value());
    if (!own) continue;
    EXPECT_EQ(hooked->candidate_order, own->candidate_order);
    EXPECT_EQ(hooked->victims, own->victims);
    EXPECT_EQ(hooked->outcome.total_cost_ns, own->outcome.total_cost_ns);
    EXPECT_EQ(hooked->measures.stop_reason, own->measures.stop_reason);
    // A search that opened a session sealed its choice once.
    EXPECT_EQ(s.seals, s.session ? 1u : 0u);
    searched += s.session ? 1 : 0;
  }
  EXPECT_GT(searched, 12u);
}

TEST(SessionSearch, AWeighedPassOpensTheSessionOverTheWholeProblemsOwners) {
  // More owners than a pass weighs: the caller's session is opened over
  // the weighed owners (named to it by the whole problem's indices, its
  // own IDs their positions), and the choice is the problem's own.
  const ContextCostModel model = token_model();
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    PressureProblem p = seeded_problem(seed, 40);
    p.cost_model = &model;
    p.candidates[0].has_destination = false;  // a session is opened
    PressureSearchLedger own_ledger;
    const std::optional<PressurePlan> own = plan_materialization_pressure(own_ledger, p);
    // The caller's side over the weighed owners, numbered by position.
    const PressureProblem weighed = restrict_problem(p, select_weighed(p));
    OwnSession s(weighed);
    PressureSearchLedger ledger;
    const std::optional<PressurePlan> hooked = plan_materialization_pressure(ledger, p, s.hooks(p));
    ASSERT_TRUE(own);
    ASSERT_TRUE(hooked);
    ASSERT_TRUE(s.session);
    EXPECT_EQ(s.opened_owners.size(), kMaxWeighedOwners);
    EXPECT_GT(s.opened_owners.back(), kMaxWeighedOwners - 1);
    EXPECT_EQ(hooked->candidate_order, own->candidate_order);
    EXPECT_EQ(hooked->victims, own->victims);
    EXPECT_EQ(s.seals, 1u);
  }
}

TEST(SessionSearch, ARefusedSealIsAnErrorAndAProblemWithVariantsIsRefused) {
  const ContextCostModel model = token_model();
  PressureProblem p = seeded_problem(3, 4);
  p.cost_model = &model;
  p.candidates.resize(1);
  p.candidates[0].has_destination = false;  // only a victim's slot takes it: a session is opened
  OwnSession s(p);
  s.refuse = true;
  PressureSearchLedger ledger;
  std::string message;
  try {
    plan_materialization_pressure(ledger, p, s.hooks(p));
  } catch (const std::logic_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "selected pressure target could not be sealed");
  EXPECT_EQ(s.seals, 1u);

  PressureOwner variant = p.owners[0];
  variant.variant_of = 0;
  p.owners.push_back(variant);
  OwnSession t(p);
  EXPECT_THROW(plan_materialization_pressure(ledger, p, t.hooks(p)), std::invalid_argument);
}

}  // namespace session_search_test
}  // namespace
}  // namespace drelix::runtime
