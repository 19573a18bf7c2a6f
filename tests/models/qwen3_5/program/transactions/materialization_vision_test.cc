/*
 * Checks how begin treats a root admission whose prompt carries images. An accepted admission
 * stages a vision session and both media payloads on the lane without encoding anything. A record
 * or environment that disagrees with the prompt is refused with an exact message and leaves the
 * lane and the storage untouched. The fixture supplies the encoder's configuration, workspace and
 * memory through pointers in the round environment, so a test can change one of these and see the
 * effect on begin.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/arena.h"
#include "models/qwen3_5/program/planning/planning_fixture.h"
#include "models/qwen3_5/program/transactions/request_lifecycle.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::Lifecycle;
using testing::RoundFixture;

// A root admission of a prompt with images at [2, 4) and [10, 12) over the
// round fixture, with a stand-in encoder whose workspace takes items of up
// to 8 merged tokens (the session is only opened here, never run).
struct VisionMaterialization : ::testing::Test {
  void SetUp() override {
    host::reset_controls();
    // The planning context takes its limits from the round environment, so that plans are made for
    // the same context length and chunk size the lanes run with.
    program = testing::vision_program();
    program.max_context = f.env.max_context;
    program.prefill_chunk = f.env.prefill_chunk;
    // With the temporal size of 2 this gives 2 x 16 x 16 x 3 colour channels = 1536.
    config.patch_size = 16;  // 1536 patch values
    config.temporal_patch_size = 2;
    workspace.capacity_tokens = 8;
    workspace.output_hidden = 8;
    // The handoff region covers bytes 1024 to 1279, inside the 4096 that the workspace, the span
    // and the arena all share; change those three together.
    workspace.handoff_offset = 1024;
    workspace.handoff_bytes = 256;
    workspace.total_bytes = 4096;
    f.env.vision_workspace = &workspace;
    f.env.vision_config = &config;
    f.env.vision_weights = &weights;
    f.env.vision_span = DeviceSpan{arena.base(), 4096};
  }
  void TearDown() override { host::reset_controls(); }

  // Plans with the fixture's own vision context instead of p.program, and stamps the lane's
  // generation, which begin compares.
  AdmissionAssessmentRecord assess(const PreparedPromptContents& prompt) {
    ResolvedRequestOptions options;
    options.max_new_tokens = 3;
    const RequestPlan plan = plan_request(program, prompt, options);
    AdmissionAssessmentRecord a =
        inspect_root_admission(AssessmentContext{f.env.lane_count(), 64, 0}, 0, true, prompt, plan);
    a.lane_generation = f.storage.lane(0).generation;
    return a;
  }

  // Declared before p, which is built from it.
  RoundFixture f;
  Lifecycle p{f};
  RequestPlanningContext program;
  VisionConfig config;
  VisionWeights weights;
  execution::VisionRequestWorkspace workspace;
  DeviceArena arena{4096};
};

// Grids of 4 x 2 and 2 x 4 patches starting at positions 2 and 10; each covers two positions, so
// the images differ in shape but not in length.
PreparedPromptContents two_images() { return testing::image_prompt({{4, 2, 2}, {2, 4, 10}}); }

TEST_F(VisionMaterialization, RootAdmissionOpensTheLaneVisionSession) {
  PreparedPromptContents prompt = two_images();
  const AdmissionAssessmentRecord a = assess(prompt);
  ASSERT_EQ(p.materializations.begin(a, prompt, nullptr), 0);
  const RequestLane& lane = f.storage.lane(0);
  ASSERT_TRUE(lane.staged.has_value());
  ASSERT_NE(lane.staged->vision, nullptr);
  EXPECT_EQ(lane.staged->vision->encode_count(), 0u);
  EXPECT_EQ(lane.staged->prompt.payloads.size(), 2u);
  p.materializations.abort_all();
  EXPECT_FALSE(f.storage.lane(0).staged.has_value());
}

TEST_F(VisionMaterialization, RefusesSuffixesThatDoNotMatchThePrompt) {
  struct Case {
    const char* message;
    std::function<void(AdmissionAssessmentRecord&, RoundFixture&)> edit;
  };
  // Each edit breaks one thing in an otherwise valid admission. Item 2 is the first index past the
  // two payloads, and the swap changes the order of the items while their lengths stay equal.
  const Case cases[] = {
      {"request plan does not describe the prompt suffix modality",
       [](AdmissionAssessmentRecord& a, RoundFixture&) { a.vision_work.reset(); }},
      {"Vision plan references a missing media payload",
       [](AdmissionAssessmentRecord& a, RoundFixture&) { a.vision_work->entries[1].item = 2; }},
      {"Vision suffix plan has no prepared metadata",
       [](AdmissionAssessmentRecord& a, RoundFixture&) { a.vision_work->control.reset(); }},
      {"Vision suffix item order changed during admission",
       [](AdmissionAssessmentRecord& a, RoundFixture&) {
         std::swap(a.vision_work->entries[0].item, a.vision_work->entries[1].item);
       }},
      {"Vision prefill has no startup workspace plan",
       [](AdmissionAssessmentRecord&, RoundFixture& f) { f.env.vision_workspace = nullptr; }},
  };
  for (const Case& c : cases) {
    PreparedPromptContents prompt = two_images();
    AdmissionAssessmentRecord a = assess(prompt);
    c.edit(a, f);
    try {
      p.materializations.begin(a, prompt, nullptr);
      ADD_FAILURE() << "no refusal: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A refusal must leave nothing on lane 0, because the next case uses the same fixture and
    // lane.
    EXPECT_FALSE(p.materializations.has_transaction()) << c.message;
    EXPECT_FALSE(f.storage.lane(0).staged.has_value()) << c.message;
    EXPECT_EQ(f.storage.resource_usage(), ContextResources{}) << c.message;
    // Undoes the last case's edit of the shared environment, so the cases do not depend on their
    // order.
    f.env.vision_workspace = &workspace;
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
