#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/execution/vision/vision_control.h"
#include "models/qwen3_5/program/planning/planning_fixture.h"
#include "models/qwen3_5/program/planning/request_planning.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::Image;
using testing::image_prompt;
using testing::options;
using testing::vision_program;

TEST(RequestPlanningVision, KeepsTheControlAndCountsOneStepPerItem) {
  const PreparedPromptContents prompt = image_prompt({{4, 2, 2}, {2, 4, 10}});
  const RequestPlan text = plan_request(vision_program(), testing::text_prompt(24), options(5));
  const RequestPlan plan = plan_request(vision_program(), prompt, options(5));
  ASSERT_NE(plan.impl()->vision_control, nullptr);
  const VisionControl& control = *plan.impl()->vision_control;
  ASSERT_EQ(control.items.size(), 2u);
  EXPECT_EQ(control.items[1].first_token, 10u);
  EXPECT_EQ(control.items[1].token_end, 12u);
  EXPECT_EQ(plan.admission_view().step_count, text.admission_view().step_count + 2);
  EXPECT_EQ(plan.impl()->prompt_work.vision_items, 2u);
  EXPECT_EQ(plan.impl()->prompt_work.vision_patches, 16u);
  EXPECT_EQ(text.impl()->vision_control, nullptr);
}

TEST(RequestPlanningVision, RefusesItemsOutsideTheProgram) {
  struct Case {
    const char* message;
    std::vector<Image> images;
    std::uint8_t backend = 0;
    bool no_workspace = false;
    std::uint64_t bytes = 2000;
  };
  const Case cases[] = {
      {"Vision prompt has no startup workspace plan", {{4, 4, 2}}, 0, true},
      {"vision control grid must be positive and merge-aligned: 1x3x4", {{3, 4, 2}}},
      // Adjacent items: the MTP consumer of the second starts one earlier.
      {"vision item consumer spans overlap", {{4, 4, 2}, {2, 2, 6}}, 1},
      {"vision item exceeds the Program workspace envelope", {{6, 6, 2}}},  // 9 tokens
      // The second item's encoder needs 1640 bytes.
      {"vision item exceeds the Program workspace envelope", {{2, 2, 2}, {4, 4, 8}}, 0, false, 1639},
  };
  for (const Case& c : cases) {
    RequestPlanningContext program = vision_program();
    program.speculative_backend = c.backend;
    if (c.no_workspace) program.vision_workspace_plan = false;
    program.vision_workspace_bytes = c.bytes;
    const PreparedPromptContents prompt = image_prompt(c.images);
    try {
      plan_request(program, prompt, options(5));
      ADD_FAILURE() << "no refusal: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(c.no_workspace, dynamic_cast<const std::logic_error*>(&e) != nullptr &&
                                    dynamic_cast<const std::invalid_argument*>(&e) == nullptr);
    }
  }
}

TEST(RequestPlanningVision, ConsumerSpansMayTouchUnderMtpWithAGap) {
  for (const std::uint8_t backend : {0, 1}) {
    RequestPlanningContext program = vision_program();
    program.speculative_backend = backend;
    // Items at [0, 4) and [5, 6): the MTP consumer of the second starts at 4.
    EXPECT_NO_THROW(plan_request(program, image_prompt({{4, 4, 0}, {2, 2, 5}}), options(5)));
    if (backend == 0) {
      EXPECT_NO_THROW(plan_request(program, image_prompt({{4, 4, 0}, {2, 2, 4}}), options(5)));
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
