// A capture planned under pressure through the Program's named forms: the
// capture candidate and its planning session, the plan sealed from it, and
// the assessed capture that installs the plan only at the epoch it was
// made at.
#include <gtest/gtest.h>

#include <array>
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

// The capture candidate is a pressure candidate of its own: the
// assessment's first six resource entries, its transfers and their work per
// direction, the deficit of its net requirement, whether that fits and the
// fingerprint (epoch, frontier, infeasible flag). An assessment without its
// resources, without a shared part or without a frontier is refused as
// incomplete (std::invalid_argument).
TEST(CapturePressurePlanning, TheCaptureCandidateCarriesTheAssessmentAsAPressureCandidate) {
  TinyProgram p(false, 512);
  const SequenceCapability s = p.admit(150, 3, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment shared = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(shared.captures_shared);
  ASSERT_TRUE(shared.fits);
  ASSERT_TRUE(shared.has_transfers);

  CaptureAssessment without_resources = shared;
  without_resources.resources.reset();
  CaptureAssessment private_only = shared;
  private_only.captures_shared = false;
  CaptureAssessment no_frontier = shared;
  no_frontier.frontier = 0;
  for (const CaptureAssessment* a : {&without_resources, &private_only, &no_frontier}) {
    try {
      p.program->start_capture_pressure_planning(*a, {}, {}, {}, {});
      ADD_FAILURE() << "an incomplete assessment was planned";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "capture pressure candidate is incomplete");
    }
  }

  // As assessed (fits), and with a net requirement no Program holds.
  CaptureAssessment too_large = shared;
  auto huge = std::make_shared<CaptureResources>(*shared.resources);
  huge->net_requirement.state_images = 1000;
  huge->net_requirement.main_kv_pages = 100000;
  too_large.resources = huge;
  const ProgramEpoch epoch = p.program->epoch();
  const struct {
    const char* name;
    const CaptureAssessment* assessment;
    bool infeasible;
  } cases[] = {{"fits", &shared, false}, {"does not fit", &too_large, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturePressurePlanning planning =
        p.program->start_capture_pressure_planning(*c.assessment, {}, {}, {}, {});
    const CapturePressurePlan& k = *planning.candidate().impl();
    const CaptureResources& r = *c.assessment->resources;
    EXPECT_EQ(k.frontier, 100u);
    EXPECT_EQ(k.epoch, epoch);
    EXPECT_EQ(k.requirement, r.net_requirement);
    const std::array<ContextResources, 6> entries{r.zero,
                                                  r.requirement,
                                                  r.preparation_release,
                                                  r.net_requirement,
                                                  r.replacement_release,
                                                  r.requirement_again};
    EXPECT_EQ(k.entries, entries);
    ASSERT_EQ(k.transfers.size(), shared.transfers.size());
    EXPECT_TRUE(k.has_transfers);
    std::array<std::uint64_t, 3> bytes{};
    std::array<std::uint32_t, 3> operations{};
    for (const ContextTransfer& t : shared.transfers) {
      bytes[static_cast<std::size_t>(t.direction)] += t.work.bytes;
      operations[static_cast<std::size_t>(t.direction)] += t.work.operations;
    }
    for (std::size_t d = 0; d < 3; ++d) {
      EXPECT_EQ(k.transfer_totals[d].bytes, bytes[d]) << d;
      EXPECT_EQ(k.transfer_totals[d].operations, operations[d]) << d;
    }
    EXPECT_EQ(k.item_count, shared.transfers.size() + 1);
    EXPECT_EQ(k.infeasible, c.infeasible);
    EXPECT_EQ(k.deficit == ContextResources{}, !c.infeasible);
    if (c.infeasible) {
      EXPECT_GT(k.deficit.main_kv_pages, 0u);
    }
    const std::uint64_t prime = 0x100000001b3ull;
    std::uint64_t h = (epoch ^ 0x14650fb0739d0383ull) * prime;
    h = (h ^ 100u) * prime;
    h = (h ^ (c.infeasible ? 1u : 0u)) * prime;
    EXPECT_EQ(k.fingerprint, h);
  }
}

}  // namespace capture_planning_test
}  // namespace
}  // namespace drelix::models::qwen3_5
