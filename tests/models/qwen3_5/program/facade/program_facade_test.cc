/*
 * Covers the parts of the facade that need no loaded model: default-made planning objects, the
 * epoch counter and the refusal of plans that create cannot use. The refusals leave the plan with
 * its caller.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/device.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/sequence_planner.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

using test_errors::message_of;

TEST(ProgramFacadeTest, EmptyAssessmentAnswersWithDefaults) {
  const IdentityMaterializationAssessment assessment;
  EXPECT_EQ(assessment.outcome(), (AssessmentOutcome{2, 1}));
  EXPECT_TRUE(assessment.summary().capture_enabled);
  EXPECT_EQ(assessment.summary().step_count, 0u);
  const PressurePlanningCandidate candidate;
  EXPECT_TRUE(candidate.empty());
  EXPECT_EQ(candidate.epoch, 0u);
}

TEST(ProgramFacadeTest, EpochWrapsPastZero) {
  EXPECT_EQ(next_program_epoch(1), 2u);
  // The successor of the largest value would be 0, which a default-made candidate carries; going
  // to 1 keeps such a candidate from matching.
  EXPECT_EQ(next_program_epoch(~std::uint64_t{0}), 1u);
}

TEST(ProgramFacadeTest, CreateRefusesEmptyOrForeignPlansBeforeAllocating) {
  CudaDevice device(0);
  // Neither model has been loaded, so the plan has to be refused before create needs their
  // contents.
  LoadedModel model;
  LoadedModel other;
  SequencePlan empty;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { Program::create(model, std::move(empty), device, {}); }),
            "sequence plan is empty");
  auto impl = std::make_unique<SequencePlanImpl>();
  // Both models are default-made and alike; only the address tells that the plan belongs to the
  // other one.
  impl->model = &other;
  SequencePlan foreign(std::move(impl));
  EXPECT_EQ(
      message_of<std::invalid_argument>([&] { Program::create(model, std::move(foreign), device, {}); }),
      "sequence plan belongs to another model instance");
  EXPECT_NE(foreign.impl(), nullptr);  // the plan stays with the caller
}

}  // namespace
}  // namespace drelix::models::qwen3_5
