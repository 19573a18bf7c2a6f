/*
 * Checks the record that tells whether a request can be admitted to a lane. The tests plan a
 * request from the fixture's prompts, inspect_root_admission turns that plan into a record, and
 * complete_identity_assessment then writes the shortfall, outcome and fingerprint into the same
 * record. Inspection has to come first, because completion works from the requirements it copied.
 * The transfer summary is tested on a record filled by hand.
 */
#include "models/qwen3_5/program/planning/admission_assessment.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/planning/planning_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::options;
using testing::program_facts;
using testing::text_prompt;

// Four lanes, numbered 0 to 3, a chunk of 512 to match program_facts(), and no speculative
// backend.
constexpr AssessmentContext kProgram{4, 512, 0};

TEST(AdmissionAssessment, RootInspectionCopiesThePlan) {
  PreparedPromptContents prompt = text_prompt(1000);
  const RequestPlan plan = plan_request(program_facts(), prompt, options(8));
  const AdmissionAssessmentRecord r = inspect_root_admission(kProgram, 2, true, prompt, plan);
  EXPECT_EQ(r.view, plan.admission_view());
  EXPECT_EQ(r.view.step_count, plan.admission_view().step_count);
  EXPECT_EQ(r.remaining_work.chunks, plan.impl()->prompt_work.chunks);
  EXPECT_EQ(r.remaining_work.attention_pairs, plan.impl()->prompt_work.attention_pairs);
  EXPECT_EQ(r.requirements, plan.impl()->requirements);
  // Mode 2 leaves the rewrite checkpoint alone, and this prompt has none; a captured checkpoint
  // gives mode 1, as tested further down.
  EXPECT_EQ(r.rewrite_mode, 2u);
  EXPECT_EQ(r.lane, 2u);
  EXPECT_TRUE(r.transfers.empty());
  ASSERT_NE(r.plan, nullptr);
  EXPECT_EQ(r.plan->main_kv_pages, plan.impl()->main_kv_pages);
}

TEST(AdmissionAssessment, RootInspectionPlansEveryMediaItemWithMtpShiftedConsumers) {
  // Items at [2, 4), [10, 12) and [13, 17): 8, 8 and 16 patches.
  const PreparedPromptContents prompt = testing::image_prompt({{4, 2, 2}, {2, 4, 10}, {4, 4, 13}});
  for (const std::uint8_t backend : {0, 1}) {
    RequestPlanningContext program = testing::vision_program();
    program.speculative_backend = backend;
    const RequestPlan plan = plan_request(program, prompt, options(5));
    const AssessmentContext context{4, 512, backend};
    const AdmissionAssessmentRecord r = inspect_root_admission(context, 0, true, prompt, plan);
    ASSERT_TRUE(r.vision_work.has_value());
    EXPECT_EQ(r.vision_work->control, plan.impl()->vision_control);
    // Merging is 2 by 2, so 8, 8 and 16 patches become 2, 2 and 4 tokens, and the largest item has
    // 4.
    EXPECT_EQ(r.vision_work->largest_merged_tokens, 4u);
    ASSERT_EQ(r.vision_work->entries.size(), 3u);
    // With backend 1 an item is needed one token earlier, so the starts 2, 10 and 13 become 1, 9
    // and 12 while the ends stay where they are.
    const std::uint32_t shift = backend == 1 ? 1 : 0;
    const std::uint32_t starts[] = {2, 10, 13}, ends[] = {4, 12, 17};
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.vision_work->entries[i].consumer_start, starts[i] - shift);
      EXPECT_EQ(r.vision_work->entries[i].end, ends[i]);
      EXPECT_EQ(r.vision_work->entries[i].item, i);
    }
    EXPECT_EQ(r.view.step_count, plan.admission_view().step_count);
    EXPECT_EQ(r.remaining_work.vision_items, 3u);
    EXPECT_EQ(r.remaining_work.vision_patches, 32u);
  }
  const RequestPlan text = plan_request(program_facts(), text_prompt(24), options(5));
  EXPECT_FALSE(inspect_root_admission(kProgram, 0, true, text_prompt(24), text).vision_work.has_value());
}

TEST(AdmissionAssessment, RootInspectionRefusesBusyLanesAndEmptyPlans) {
  PreparedPromptContents prompt = text_prompt(10);
  const RequestPlan plan = plan_request(program_facts(), prompt, options(2));
  // Lane 4 is one past the last lane and is refused even though the call says it is free.
  EXPECT_THROW(inspect_root_admission(kProgram, 4, true, prompt, plan), std::out_of_range);
  // Caught by hand because both the type and the text matter; ADD_FAILURE marks the case where
  // nothing was thrown.
  try {
    inspect_root_admission(kProgram, 0, false, prompt, plan);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "admission inspection requires a free active lane");
  }
  try {
    inspect_root_admission(kProgram, 0, true, prompt, RequestPlan{});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "request base plan is empty");
  }
}

TEST(AdmissionAssessment, RootCapturesKeepOnlyTheRewriteCheckpointItCaptures) {
  PreparedPromptContents prompt = text_prompt(40);
  prompt.rewrite_checkpoint = frontend::RewriteCheckpoint{false, 30};
  prompt.cache_plan.markers = {{0, 1, 12, 1}};
  const RequestPlan plan = plan_request(program_facts(), prompt, options(2));
  const AdmissionAssessmentRecord r = inspect_root_admission(kProgram, 0, true, prompt, plan);
  // Capturing the checkpoint at 30 switches the mode to 1 and adds the one private capture,
  // recognised by its rewrite tag.
  EXPECT_EQ(r.rewrite_mode, 1u);
  ASSERT_EQ(r.private_captures.size(), 1u);
  EXPECT_EQ(r.private_captures[0].rewrite_tag, std::optional<std::uint8_t>(0));
  EXPECT_EQ(r.shared_captures.size(), 1u);

  // Without capture the rewrite checkpoint is left alone.
  ResolvedRequestOptions quiet = options(2);
  quiet.cache_participation = false;
  const RequestPlan off = plan_request(program_facts(), prompt, quiet);
  EXPECT_EQ(inspect_root_admission(kProgram, 0, true, prompt, off).rewrite_mode, 2u);
}

TEST(AdmissionAssessment, CompletionComputesShortfallVerdictAndFingerprint) {
  PreparedPromptContents prompt = text_prompt(200);
  const RequestPlan plan = plan_request(program_facts(), prompt, options(10));
  AdmissionAssessmentRecord r = inspect_root_admission(kProgram, 1, true, prompt, plan);
  const ContextResources capacity{4, 4, 16, 0, 0, 0};
  // With nothing in use the requirements fit and the shortfall is zero throughout. Completion
  // fills the record in place, so each scenario below starts from a fresh inspection.
  complete_identity_assessment(r, 7, 3, ContextResources{}, capacity, 0);
  EXPECT_EQ(r.shortfall, ContextResources{});
  EXPECT_EQ(r.outcome, (AssessmentOutcome{0, 1}));
  EXPECT_EQ(r.blocked_copy, 0u);
  EXPECT_EQ(r.transfer_steps, 1u);
  EXPECT_EQ(r.lane_generation, 7u);
  EXPECT_EQ(r.epoch, 3u);

  AdmissionAssessmentRecord later = inspect_root_admission(kProgram, 1, true, prompt, plan);
  // The shortfall is use plus requirement minus capacity for each resource: 4 + 1 - 4 = 1 for the
  // first two, and 15 + pages - 16 = pages - 1 for the main KV pages.
  complete_identity_assessment(later, 7, 4, ContextResources{4, 4, 15, 0, 0, 0}, capacity, 1);
  EXPECT_EQ(later.shortfall, (ContextResources{1, 1, plan.impl()->main_kv_pages - 1, 0, 0, 0}));
  EXPECT_EQ(later.outcome.blocked, 1u);
  EXPECT_NE(later.fingerprint, r.fingerprint);

  // The same assessment at another epoch only differs in its fingerprint.
  AdmissionAssessmentRecord again = inspect_root_admission(kProgram, 1, true, prompt, plan);
  complete_identity_assessment(again, 7, 5, ContextResources{}, capacity, 0);
  EXPECT_NE(again.fingerprint, r.fingerprint);

  AdmissionAssessmentRecord invalid = inspect_root_admission(kProgram, 1, true, prompt, plan);
  // The last argument is 0 or 1 in the calls above; 2 is refused.
  EXPECT_THROW(complete_identity_assessment(invalid, 7, 3, ContextResources{}, capacity, 2),
               std::logic_error);
}

TEST(AdmissionAssessment, TransferSummaryRefusesUnknownDirections) {
  AdmissionAssessmentRecord r;
  r.transfers.push_back(
      ContextTransfer{ContextResourceClass::MainKv, TransferDirection::HostToDevice, 64, 1, {64, 2}});
  r.transfers.push_back(
      ContextTransfer{ContextResourceClass::MainKv, TransferDirection::DeviceToDevice, 64, 1, {64, 1}});
  // Set before summarising, because it decides whether device-to-device copies count as critical.
  r.has_source_continuation = 1;
  const TransferSummary s = summarize_assessment_transfers(r, {});
  // Slots are indexed by direction: 1 is host to device and 2 is device to device.
  EXPECT_EQ(s.materialization[1].bytes, 64u);
  EXPECT_EQ(s.materialization[2].operations, 1u);
  EXPECT_EQ(s.critical[2].operations, 0u);  // a consumed source's device copies are not critical
  // The cast builds a direction beyond those used above. It has no slot to be added to, so it must
  // throw even though it moves zero bytes.
  r.transfers.push_back(
      ContextTransfer{ContextResourceClass::MainKv, static_cast<TransferDirection>(3), 0, 0, {}});
  EXPECT_THROW(summarize_assessment_transfers(r, {}), std::logic_error);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
