/*
 * Checks how a prepared prompt's media items become control data for the encoder: validation
 * first, then expansion into a plan of per-patch positions, interpolation taps and scatter
 * indices. The tests share one small prompt holding an image and a two-slice video, and derive
 * faulty inputs by changing copies of it. Validation yields a control that the plan builder takes
 * together with the same prompt and the index of the first item to expand. The builder makes
 * checks of its own, so the last test hands it prompts and controls changed after validation.
 * Expected numbers are written out by hand and compared exactly, floats included.
 */
#include "models/qwen3_5/execution/vision/vision_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::models::qwen3_5 {
namespace {

using frontend::VisionItem;

frontend::VisionItem item(std::uint8_t kind, std::int32_t t, std::int32_t h, std::int32_t w,
                          std::uint64_t offset, std::vector<frontend::VisionTokenSpan> spans) {
  VisionItem out;
  out.kind = kind;
  out.grid_t = t;
  out.grid_h = h;
  out.grid_w = w;
  out.patch_offset = offset;
  // The cast widens the first factor, so the whole product is computed in 64 bits. A video of 2 x
  // 2 x 2 gives 8 patches.
  out.patch_count = static_cast<std::uint64_t>(t) * h * w;
  out.token_spans = std::move(spans);
  return out;
}

// Sets the kinds and totals of `prompt` from its items.
void describe(PreparedPromptContents& prompt, std::uint64_t tokens, std::uint64_t merge) {
  prompt.ids.assign(tokens, 7);
  prompt.token_kinds.assign(tokens, 0);
  prompt.statistics.raw_patches = 0;
  prompt.statistics.vision_tokens = 0;
  for (const VisionItem& it : prompt.items) {
    for (const auto& span : it.token_spans) {
      // The index is not checked against the prompt's length, so spans must lie within `tokens`.
      // Tokens outside the spans keep kind 0, the text kind.
      for (std::uint64_t i = 0; i < span.token_count; ++i) prompt.token_kinds[span.first_token + i] = it.kind;
    }
    prompt.statistics.raw_patches += it.patch_count;
    // A merge x merge block of patches becomes one token. With merge 2 the image adds 16 / 4 = 4
    // and the video 8 / 4 = 2, so the shared prompt totals 24 patches and 6 vision tokens.
    prompt.statistics.vision_tokens += it.patch_count / (merge * merge);
  }
}

// An image of 4 x 4 patches at [2, 6) and a video of two 2 x 2 slices at
// [9, 10) and [12, 13), in a 20-token prompt; merge size 2.
PreparedPromptContents two_items() {
  PreparedPromptContents prompt;
  prompt.items.push_back(item(1, 1, 4, 4, 0, {{2, 4}}));
  // The patch offset 16 is where the image's 4 x 4 patches end; items must follow one another in
  // patch storage without a gap.
  prompt.items.push_back(item(2, 2, 2, 2, 16, {{9, 1}, {12, 1}}));
  describe(prompt, 20, 2);
  return prompt;
}

TEST(VisionControl, ValidatesThePromptsItems) {
  const VisionControl control = validate_vision_control(two_items(), 2, 8);
  EXPECT_EQ(control.merge_size, 2);
  EXPECT_EQ(control.position_grid_side, 8);
  ASSERT_EQ(control.items.size(), 2u);
  EXPECT_EQ(control.items[0].first_token, 2u);
  EXPECT_EQ(control.items[0].token_end, 6u);
  EXPECT_EQ(control.items[0].merged_tokens, 4u);
  EXPECT_EQ(control.items[1].first_token, 9u);
  // The token range of a video runs from its first slice to the end of its last one and includes
  // the text between them: [9, 13) is four tokens wide, yet only two of them are merged vision
  // tokens.
  EXPECT_EQ(control.items[1].token_end, 13u);
  EXPECT_EQ(control.items[1].merged_tokens, 2u);

  // A prompt without media is valid and yields no items.
  PreparedPromptContents text;
  describe(text, 5, 2);
  EXPECT_TRUE(validate_vision_control(text, 2, 8).items.empty());
}

// One faulty input: `edit` changes a valid prompt or the geometry, and `message` is the exact text
// expected. `overflow` selects the exception type, std::overflow_error when true and
// std::invalid_argument otherwise.
struct Refusal {
  const char* name;
  std::function<void(PreparedPromptContents&, std::uint64_t& merge, std::uint64_t& side)> edit;
  std::string message;
  bool overflow = false;
};

TEST(VisionControl, RefusalsTable) {
  using P = PreparedPromptContents;
  using U = std::uint64_t;
  // Several values sit right at a limit. 2^31 is the first merge size above int32, and token 20 is
  // the first one past the 20-token prompt. In the wrapping case, 12 + (2^64 - 1) comes to 11 in
  // 64 bits, so a bound check on the plain sum would accept the span.
  const std::vector<Refusal> cases = {
      {"merge 0", [](P&, U& m, U&) { m = 0; }, "Vision control geometry must be positive"},
      {"side 0", [](P&, U&, U& g) { g = 0; }, "Vision control geometry must be positive"},
      {"merge beyond int32", [](P&, U& m, U&) { m = U{1} << 31; }, "vision control merge size exceeds int32",
       true},
      {"side beyond int32", [](P&, U&, U& g) { g = U{1} << 32; },
       "vision control position grid side exceeds int32", true},
      {"kinds short", [](P& p, U&, U&) { p.token_kinds.pop_back(); },
       "vision control token types must cover the prompt"},
      {"odd height", [](P& p, U&, U&) { p.items[0].grid_h = 3; },
       "vision control grid must be positive and merge-aligned: 1x3x4"},
      {"no slices", [](P& p, U&, U&) { p.items[1].grid_t = 0; },
       "vision control grid must be positive and merge-aligned: 0x2x2"},
      {"negative width", [](P& p, U&, U&) { p.items[0].grid_w = -4; },
       "vision control grid must be positive and merge-aligned: 1x4x-4"},
      {"patch product",
       [](P& p, U&, U&) {
         // About 2^31 x 2^30 x 2^30 = 2^91 patches, far beyond 64 bits. Both sides stay positive
         // and even, so the grid check passes and the product is what gets refused.
         p.items[0].grid_t = std::numeric_limits<std::int32_t>::max();
         p.items[0].grid_h = p.items[0].grid_w = 1 << 30;
       },
       "vision control patch product exceeds size_t", true},
      {"offset gap", [](P& p, U&, U&) { p.items[1].patch_offset = 17; },
       "vision control patch ranges are not canonical"},
      {"count short", [](P& p, U&, U&) { p.items[0].patch_count = 15; },
       "vision control patch ranges are not canonical"},
      {"image with two spans",
       [](P& p, U&, U&) {
         // The two spans still cover the tokens [2, 6) without a gap, so only their number is
         // wrong: an image has a single slice and needs a single span.
         p.items[0].token_spans = {{2, 2}, {4, 2}};
       },
       "vision control token spans do not match modality grid"},
      {"video with one span",
       [](P& p, U&, U&) {
         // Two tokens are the right total for the video, but its two slices need one span each.
         p.items[1].token_spans = {{9, 2}};
       },
       "vision control token spans do not match modality grid"},
      {"empty span", [](P& p, U&, U&) { p.items[1].token_spans[0].token_count = 0; },
       "vision control token span exceeds prompt"},
      {"span past the end", [](P& p, U&, U&) { p.items[1].token_spans[1].first_token = 20; },
       "vision control token span exceeds prompt"},
      {"span length wraps", [](P& p, U&, U&) { p.items[1].token_spans[1].token_count = ~U{0}; },
       "vision control token span exceeds prompt"},
      {"overlap across items", [](P& p, U&, U&) { p.items[1].token_spans[0].first_token = 5; },
       "vision control token spans are not ordered"},
      {"slices out of order",
       [](P& p, U&, U&) {
         // Both spans are valid alone and have the right lengths; only their order within the item
         // is reversed.
         p.items[1].token_spans = {{12, 1}, {9, 1}};
       },
       "vision control token spans are not ordered"},
      {"span too short", [](P& p, U&, U&) { p.items[0].token_spans[0].token_count = 3; },
       "vision control token spans do not cover merged patches"},
      {"patch total", [](P& p, U&, U&) { p.statistics.raw_patches = 23; },
       "vision control metadata does not cover prepared prompt"},
      {"token total", [](P& p, U&, U&) { p.statistics.vision_tokens = 7; },
       "vision control metadata does not cover prepared prompt"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh prompt and geometry for every case, so no edit carries over into the next.
    PreparedPromptContents prompt = two_items();
    std::uint64_t merge = 2, side = 8;
    c.edit(prompt, merge, side);
    try {
      validate_vision_control(prompt, merge, side);
      ADD_FAILURE() << "accepted";
    } catch (const std::overflow_error& e) {
      // The two exception types are unrelated in the standard hierarchy, so the order of the
      // handlers does not matter. An exception of another type leaves the loop and fails the test.
      EXPECT_TRUE(c.overflow);
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.overflow);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(VisionControlPlan, ExpandsItemsInMergeOrder) {
  const PreparedPromptContents prompt = two_items();
  const VisionControlPlan plan = build_vision_control_plan(prompt, validate_vision_control(prompt, 2, 8), 0);
  EXPECT_EQ(plan.first_item, 0u);
  ASSERT_EQ(plan.items.size(), 2u);
  const VisionItemControl& image = plan.items[0];
  EXPECT_EQ(image.segment_length, 16);
  EXPECT_EQ(image.segment_count, 1);
  EXPECT_EQ(image.merged_tokens, 4u);
  // The rows of all 16 patches come first, then their columns. Patches go block by block: (0,0),
  // (0,1), (1,0), (1,1), then the block starting at (0,2), so the four patches merged into one
  // token are neighbours.
  EXPECT_EQ(image.position_ids, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3,  //
                                                           0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3}));
  EXPECT_EQ(image.scatter_indices, (std::vector<std::int32_t>{2, 3, 4, 5}));
  // Four taps for each of the 16 patches.
  EXPECT_EQ(image.position_indices.size(), 64u);

  // Both slices of the video share positions and taps; H = 2 on a grid of
  // 8 puts every patch on a grid row (weights 1, 0, 0, 0).
  const VisionItemControl& video = plan.items[1];
  EXPECT_EQ(video.patch_offset, 16u);
  EXPECT_EQ(video.segment_length, 4);
  EXPECT_EQ(video.segment_count, 2);
  EXPECT_EQ(video.position_ids, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(video.scatter_indices, (std::vector<std::int32_t>{9, 12}));
  // Four grid indices per patch, each row x 8 + column, in the order upper left, upper right,
  // lower left, lower right. The 2 x 2 patches land on the grid's corners, rows and columns 0 and
  // 7. A neighbour past the edge is clamped: patch (0,1) at column 7 gives 7, 7, 15, 15.
  const std::vector<std::int32_t> slice = {0, 1, 8, 9, 7, 7, 15, 15, 56, 57, 56, 57, 63, 63, 63, 63};
  std::vector<std::int32_t> both = slice;
  both.insert(both.end(), slice.begin(), slice.end());
  EXPECT_EQ(video.position_indices, both);
  for (std::size_t i = 0; i < video.position_weights.size(); ++i)
    EXPECT_EQ(video.position_weights[i], i % 4 == 0 ? 1.0f : 0.0f) << i;

  // From the second item on, and from past the last item.
  const VisionControl control = validate_vision_control(prompt, 2, 8);
  // Scatter indices stay positions in the whole prompt even when the plan skips earlier items. A
  // first item equal to the item count is accepted and gives an empty plan.
  const VisionControlPlan suffix = build_vision_control_plan(prompt, control, 1);
  EXPECT_EQ(suffix.first_item, 1u);
  ASSERT_EQ(suffix.items.size(), 1u);
  EXPECT_EQ(suffix.items[0].scatter_indices, video.scatter_indices);
  EXPECT_TRUE(build_vision_control_plan(prompt, control, 2).items.empty());
}

// One patch (h, w) of an H x W image, with merge size m and grid side g, and its four expected
// taps. For h = 5, w = 1 on 8 x 3 with g = 8, the row is 5 x 7 / 7 = 5 and the column 1 x 7 / 2 =
// 3.5, so the taps start at 5 x 8 + 3 = 43 and columns 3 and 4 weigh 0.5 each.
struct Tap {
  std::int32_t h, w, H, W, m, g;
  std::int32_t indices[4];
  float weights[4];
};

TEST(VisionControlPlan, BilinearTapsInSinglePrecision) {
  // The grid coordinate is (h x (g - 1)) / (H - 1) in single precision: for
  // h = 3, g = 48, H = 6 it is 0x1.c33334p+4, one ulp above h x ((g - 1) /
  // (H - 1)), which would give dy = 0x1.9998p-3.
  const std::vector<Tap> cases = {
      {3, 0, 6, 2, 2, 48, {1344, 1345, 1392, 1393}, {0x1.99998p-1f, 0.0f, 0x1.999ap-3f, 0.0f}},
      {3, 1, 6, 2, 2, 48, {1391, 1391, 1439, 1439}, {0x1.99998p-1f, 0.0f, 0x1.999ap-3f, 0.0f}},
      // H = 1 and W = 1: every patch at grid row and column 0.
      {0, 0, 1, 1, 1, 8, {0, 1, 8, 9}, {1.0f, 0.0f, 0.0f, 0.0f}},
      // H = g: integer rows; a 3-wide image on 8 columns puts x = 3.5.
      {5, 1, 8, 3, 1, 8, {43, 44, 51, 52}, {0.5f, 0.5f, 0.0f, 0.0f}},
  };
  for (const Tap& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "," + std::to_string(c.w));
    PreparedPromptContents prompt;
    // H and W must be multiples of m for the validation to pass, which is why the one-patch image
    // uses m = 1. The 6 x 2 image with m = 2 gives 3 tokens.
    const std::uint64_t tokens = static_cast<std::uint64_t>(c.H) * c.W / (c.m * c.m);
    prompt.items.push_back(item(1, 1, c.H, c.W, 0, {{0, tokens}}));
    describe(prompt, tokens + 1, static_cast<std::uint64_t>(c.m));
    const VisionControlPlan plan = build_vision_control_plan(
        prompt,
        validate_vision_control(prompt, static_cast<std::uint64_t>(c.m), static_cast<std::uint64_t>(c.g)), 0);
    const VisionItemControl& it = plan.items.at(0);
    const std::size_t n = it.patch_count;
    // The plan lists patches in merge order, so the wanted one is found by its row in the first
    // half of position_ids and its column in the second. A patch that is absent leaves k at n and
    // stops the test before the taps are read.
    std::size_t k = 0;
    while (k < n && !(it.position_ids[k] == c.h && it.position_ids[n + k] == c.w)) ++k;
    ASSERT_LT(k, n);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(it.position_indices[4 * k + i], c.indices[i]) << i;
      // Exact float comparison is intended: a coordinate one ulp off must fail.
      EXPECT_EQ(it.position_weights[4 * k + i], c.weights[i]) << i;
    }
  }
}

TEST(VisionControlPlan, Refusals) {
  const PreparedPromptContents prompt = two_items();
  const VisionControl control = validate_vision_control(prompt, 2, 8);
  const auto refused = [](const std::function<void()>& build, const std::string& message) {
    try {
      build();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  // With two items, 2 is the last accepted first item and 3 is refused.
  refused([&] { build_vision_control_plan(prompt, control, 3); },
          "vision control plan does not cover the prepared media");
  VisionControl fewer = control;
  fewer.items.pop_back();
  refused([&] { build_vision_control_plan(prompt, fewer, 0); },
          "vision control plan does not cover the prepared media");
  VisionControl flat = control;
  flat.position_grid_side = 0;
  refused([&] { build_vision_control_plan(prompt, flat, 0); }, "Vision control plan has no geometry");
  PreparedPromptContents text_inside = prompt;
  // Token 4 lies inside the image's span [2, 6) but is now marked as text.
  text_inside.token_kinds[4] = 0;
  refused([&] { build_vision_control_plan(text_inside, control, 0); },
          "vision control token span modality mismatch");
  PreparedPromptContents image_kind = prompt;
  // Token 12 is the video's second slice, now marked with the image's kind. The plan starts at
  // item 1, so the mismatch is found in the video itself.
  image_kind.token_kinds[12] = 1;
  refused([&] { build_vision_control_plan(image_kind, control, 1); },
          "vision control token span modality mismatch");
  PreparedPromptContents short_count = prompt;
  // The grid still says 2 x 2 x 2 = 8 patches, so a count of 4 covers only one of the two slices.
  short_count.items[1].patch_count = 4;
  refused([&] { build_vision_control_plan(short_count, control, 1); },
          "vision item control metadata is incomplete");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
