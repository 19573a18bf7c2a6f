#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/execution/vision/vision_control.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/program/planning/planning_fixture.h"
#include "models/qwen3_5/program/planning/request_planning.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::options;
using testing::program_facts;

// A 24-token prompt with still images of h x w patches (merge size 2)
// whose merged tokens start at the given positions.
struct Image {
  std::int32_t h = 4, w = 4;
  std::uint64_t start = 0;
};

PreparedPromptContents image_prompt(const std::vector<Image>& images) {
  PreparedPromptContents p = testing::text_prompt(24);
  std::uint64_t offset = 0;
  for (const Image& image : images) {
    frontend::VisionItem item;
    item.kind = 1;
    item.grid_t = 1;
    item.grid_h = image.h;
    item.grid_w = image.w;
    item.patch_offset = offset;
    item.patch_count = static_cast<std::uint64_t>(image.h) * image.w;
    const std::uint64_t tokens = item.patch_count / 4;
    item.token_spans.push_back({image.start, tokens});
    for (std::uint64_t i = 0; i < tokens; ++i) p.token_kinds[image.start + i] = 1;
    auto payload = std::make_shared<PreparedMediaPayload>();
    payload->element_count = item.patch_count * 1536;
    p.payloads.push_back(std::move(payload));
    offset += item.patch_count;
    p.statistics.raw_patches += item.patch_count;
    p.statistics.vision_tokens += tokens;
    p.items.push_back(std::move(item));
  }
  return p;
}

// A Program with a Vision workspace for items of up to 8 merged tokens whose
// encoder needs 100 bytes per patch plus 10 per token, within 2000 bytes.
RequestPlanningContext vision_program() {
  RequestPlanningContext c = program_facts();
  c.vision = true;
  c.vision_workspace_plan = true;
  c.vision_merge_size = 2;
  c.vision_position_grid_side = 4;
  c.vision_token_capacity = 8;
  c.vision_workspace_bytes = 2000;
  c.vision_item_bytes = [](std::uint64_t patches, std::uint64_t tokens) {
    return 100 * patches + 10 * tokens;
  };
  return c;
}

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
    if (backend == 0)
      EXPECT_NO_THROW(plan_request(program, image_prompt({{4, 4, 0}, {2, 2, 4}}), options(5)));
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
