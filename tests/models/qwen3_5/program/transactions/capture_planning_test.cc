// A capture planned under pressure through the Program's named forms: the
// capture candidate and its planning session, the plan sealed from it, and
// the assessed capture that installs the plan only at the epoch it was
// made at.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_steps.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace capture_planning_test {

using testing::marker_at;
using testing::prefill_to_offer;
using testing::retained_continuation;
using testing::step_to_terminal;
using testing::TinyProgram;

void expect_error(const std::function<void()>& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Without its session every target operation refuses (but giving an
// expansion back does nothing); without its candidate, asking for it does.
TEST(CapturePressurePlanning, AnEmptyPlanningRefusesEveryTargetOperation) {
  CapturePressurePlanning empty;
  runtime::PressureExpansion x;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* error;
  } cases[] = {
      {"run", [&] { empty.run({}); }, "pressure planning session is empty"},
      {"commit", [&] { empty.commit_prepared_target(x); }, "pressure planning session is empty"},
      {"guidance", [&] { empty.apply_guidance({}); }, "pressure planning session is empty"},
      {"expand", [&] { empty.expand_target({}); }, "pressure planning session is empty"},
      {"seal", [&] { empty.seal_as_capture({}); }, "pressure planning session is empty"},
      {"candidate first", [&] { empty.candidate_index(); }, "capture pressure candidate is empty"},
      {"candidate without session",
       [&] {
         CapturePressurePlanning p(CapturePressureCandidate(std::make_unique<CapturePressurePlan>()),
                                   nullptr);
         p.candidate_index();
       },
       "pressure planning session is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.call, c.error);
  }
  empty.release_expansion(x);
}

// A kept continuation (lane 1's) and a request offering its 100-token
// prefix for sharing (lane 0). Starting the planning refuses an assessment
// that is no shared capture and owners that are not live; a planning whose
// root fits seals the candidate at the Program's epoch; the sealed plan,
// naming the continuation as a victim, installs only at that epoch: with
// epoch 0 or another one nothing starts and the plan and the offer stay.
TEST(CapturePressurePlanning, AnAssessedPlanStartsOnlyAtTheEpochItWasSealedAt) {
  TinyProgram p(false, 512);
  const std::optional<ContinuationHandle> kept = retained_continuation(p);
  ASSERT_TRUE(kept.has_value());
  const ContinuationHandle victim = *kept;
  const SequenceCapability s = p.admit(150, 3, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment shared = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(shared.captures_shared);

  // The continuation is private owner 0; the capture fits as things
  // stand, so the root target fits.
  const std::uint32_t ids[] = {0};
  ContinuationHandle stale_private = victim;
  ++stale_private.generation;
  const SharedPrefixHandle stale_shared{p.program.get(), 0, 99};
  const struct {
    const char* name;
    std::function<void()> call;
    const char* error;
  } refusals[] = {
      {"no shared capture",
       [&] {
         const CaptureAssessment own =
             p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, false);
         p.program->start_capture_pressure_planning(own, {&victim, 1}, ids, {}, {});
       },
       "capture pressure candidate is incomplete"},
      {"stale private owner",
       [&] {
         p.program->start_capture_pressure_planning(shared, {&stale_private, 1}, ids, {}, {});
       },
       "pressure planning private owner is stale"},
      {"stale shared owner",
       [&] {
         p.program->start_capture_pressure_planning(shared, {}, {}, {&stale_shared, 1}, ids);
       },
       "pressure planning shared owner is stale"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    expect_error(c.call, c.error);
  }

  std::optional<AssessedCapturePlan> plan;
  {
    CapturePressurePlanning planning =
        p.program->start_capture_pressure_planning(shared, {&victim, 1}, ids, {}, {});
    runtime::PressureAssessment root = planning.run(planning.candidate_index());
    ASSERT_EQ(root.kind, runtime::PressureOutcomeKind::Fits);
    plan = planning.seal_as_capture(std::move(root));
    expect_error([&] { planning.candidate_index(); }, "capture pressure candidate is empty");
  }
  ASSERT_TRUE(plan.has_value());
  const ProgramEpoch epoch = p.program->epoch();
  EXPECT_EQ(plan->epoch, epoch);
  ASSERT_FALSE(plan->candidate.empty());
  EXPECT_EQ(plan->candidate.impl()->frontier, shared.frontier);
  plan->candidate.impl()->private_victims = {{victim, 1, {}, {}}};

  for (const ProgramEpoch other : {ProgramEpoch{0}, epoch + 1}) {
    plan->epoch = other;
    EXPECT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, *plan, nullptr),
              1u);
    EXPECT_FALSE(plan->candidate.empty()) << other;
    EXPECT_FALSE(p.program->has_context_transaction()) << other;
    EXPECT_TRUE(p.program->impl()->storage().is_live_private_continuation(victim)) << other;
  }
  AssessedCapturePlan without_candidate{{}, epoch};
  expect_error(
      [&] {
        p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, without_candidate,
                                          nullptr);
      },
      "capture pressure candidate is empty");

  plan->epoch = epoch;
  ASSERT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, *plan, nullptr),
            0u);
  EXPECT_TRUE(plan->candidate.empty());
  const CaptureOutcome out = step_to_terminal(p);
  EXPECT_EQ(out.status, CaptureStatus::published);
  EXPECT_EQ(out.private_victims_released, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(p.program->impl()->storage().is_live_private_continuation(victim));
}

}  // namespace capture_planning_test
}  // namespace
}  // namespace drelix::models::qwen3_5
