/*
 * Follows media from expanded chat text through tokens to three-plane positions. Tokenizing turns
 * byte runs of pad markers into token runs, and position assignment combines those runs with the
 * grids of the vision items. It also records in each item which tokens belong to it, so the items
 * are both input and output. One test runs the whole chain with a real tokenizer, while the others
 * pass hand-made runs straight to the assignment.
 */
#include "models/qwen3_5/frontend/multimodal_positions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../chat/chat_fixture.h"
#include "models/qwen3_5/frontend/placeholder_expansion.h"
#include "models/qwen3_5/frontend/prompt_tokenization.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using test_errors::error_of;

const Tokenizer& tokenizer() {
  // Both statics are built once, on first use. The documents are static as well, so they stay
  // alive beside the resources parsed from them, and the returned reference remains valid between
  // tests.
  static const FrontendResources resources = [] {
    static const testing::ResourceDocuments docs = testing::ResourceDocuments::test_model();
    return docs.parsed();
  }();
  return *resources.tokenizer;
}

// Kind 1 is an image and kind 2 a video. A video gets one timestamp for each temporal step, so t =
// 2 gives 0.5 and 1.5.
VisionItem item_of(std::uint8_t kind, std::int32_t t, std::int32_t h, std::int32_t w) {
  VisionItem item;
  item.kind = kind;
  item.grid_t = t;
  item.grid_h = h;
  item.grid_w = w;
  if (kind == 2) {
    for (std::int32_t g = 0; g < t; ++g) item.timestamps.push_back(0.5 + g);
  }
  return item;
}

// Positions hold three planes back to back, each as long as the token count. With 13 tokens, index
// 1 and from 5 start reading at 18. from + n must stay within the token count, or the result runs
// on into the next plane.
std::vector<std::int32_t> plane(const MultimodalPositions& p, std::size_t index, std::size_t from, std::size_t n) {
  const std::size_t tokens = p.token_kinds.size();
  return {p.positions.begin() + index * tokens + from, p.positions.begin() + index * tokens + from + n};
}

TEST(PromptTokenization, PadMarkersAreSingleTokens) {
  const TokenId image = pad_token_id(tokenizer(), kImagePadMarker);
  EXPECT_NE(image, pad_token_id(tokenizer(), kVideoPadMarker));
  EXPECT_EQ(error_of([] { pad_token_id(tokenizer(), "image pad"); }),
            "Vision placeholder must encode to one tokenizer token: image pad");
}

TEST(PromptTokenization, MediaRunsMapToTheirPadTokens) {
  RenderedChat chat;
  chat.text = "Look: <|vision_start|><|image_pad|><|vision_end|> and <|vision_start|><|video_pad|><|vision_end|>!";
  const std::uint64_t image_at = chat.text.find(kImagePadMarker);
  const std::uint64_t video_at = chat.text.find(kVideoPadMarker);
  // Both pad markers are 13 bytes long, so each placeholder ends at its begin plus 13.
  chat.media_placeholders = {{image_at, image_at + 13, ChatContentKind::Image, 0},
                             {video_at, video_at + 13, ChatContentKind::Video, 1}};
  chat.message_boundaries = {std::uint64_t{0}, chat.text.size()};
  EXPECT_EQ(error_of([&] { tokenize_rendered_chat(tokenizer(), chat, UINT64_MAX); }),
            "rendered chat contains unexpanded media placeholders");

  // Each pad stands for 2 x 2 grid cells. The 4 x 6 image needs 6 pads, and the video needs 4 for
  // each of its two temporal groups, which makes three runs in all.
  std::vector<VisionItem> items = {item_of(1, 1, 4, 6), item_of(2, 2, 4, 4)};
  const RenderedChat expanded = expand_media_placeholders(chat, items);
  const TokenizedPrompt prompt = tokenize_rendered_chat(tokenizer(), expanded, UINT64_MAX);
  ASSERT_EQ(prompt.media_runs.size(), 3u);
  EXPECT_EQ(prompt.media_runs[0].length, 6u);
  EXPECT_EQ(prompt.media_runs[1].length, 4u);
  EXPECT_EQ(prompt.media_runs[2].group, 1u);
  EXPECT_EQ(prompt.message_boundaries.back(), prompt.ids.size());
  const TokenId image = pad_token_id(tokenizer(), kImagePadMarker);
  // Checks both directions: the run holds nothing but image pads, and no image pad occurs outside
  // it.
  for (std::uint64_t i = 0; i < prompt.ids.size(); ++i) {
    const bool in_image = i >= prompt.media_runs[0].start && i < prompt.media_runs[0].start + 6;
    EXPECT_EQ(prompt.ids[i] == image, in_image) << i;
  }
  // A limit reached exactly returns the ids alone.
  const TokenizedPrompt cut = tokenize_rendered_chat(tokenizer(), expanded, prompt.ids.size());
  EXPECT_EQ(cut.ids.size(), prompt.ids.size());
  EXPECT_TRUE(cut.media_runs.empty());
  EXPECT_TRUE(cut.message_boundaries.empty());

  // A run whose bytes are not pads (here: text) is refused.
  RenderedChat broken = expanded;
  // The end stays where it was, so the run now also takes in "Look: " and the vision start marker.
  broken.media_runs[0].begin = 0;
  EXPECT_EQ(error_of([&] { tokenize_rendered_chat(tokenizer(), broken, UINT64_MAX); }),
            "media token run contains a non-media token");

  const MultimodalPositions positions = assign_multimodal_positions(prompt.ids, prompt.media_runs, items);
  EXPECT_EQ(items[1].token_spans.size(), 2u);
  EXPECT_EQ(items[0].token_spans[0].first_token, prompt.media_runs[0].start);
  // Group 1 of the video starts from the text position reached at its first token.
  const std::uint64_t g1 = prompt.media_runs[2].start;
  const std::uint64_t g0_end = prompt.media_runs[1].start + 4;
  // This is the first token after group 0, hence the first one back on plain text counting.
  const std::int32_t after_g0 = plane(positions, 0, g0_end, 1)[0];
  // A 4 x 4 grid becomes 2 x 2 pads, so the group advances the position by 2 although it holds 4
  // tokens.
  EXPECT_EQ(plane(positions, 0, prompt.media_runs[1].start, 1)[0] + 2, after_g0);
  // The tokens between the groups are ordinary text, the next timestamp included, and advance the
  // position by one each.
  EXPECT_EQ(plane(positions, 0, g1, 1)[0], after_g0 + static_cast<std::int32_t>(g1 - g0_end));
  EXPECT_EQ(positions.token_kinds[g1], 2);
}

TEST(MultimodalPositions, ImageGridAfterText) {
  // Five text tokens, a 2 x 3 image, two more text tokens.
  const std::vector<TokenId> ids(13, 7);
  std::vector<VisionItem> items = {item_of(1, 1, 4, 6)};
  // The numbers are start, length, kind, media index and group.
  const std::vector<MediaTokenRun> runs = {{5, 6, 1, 0, 0}};
  const MultimodalPositions p = assign_multimodal_positions(ids, runs, items);
  EXPECT_EQ(plane(p, 0, 0, 5), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // The first plane is time and stays at 5 for a single frame. The second steps once per row and
  // the third once per column, both starting from 5.
  EXPECT_EQ(plane(p, 0, 5, 6), (std::vector<std::int32_t>{5, 5, 5, 5, 5, 5}));
  EXPECT_EQ(plane(p, 1, 5, 6), (std::vector<std::int32_t>{5, 5, 5, 6, 6, 6}));
  EXPECT_EQ(plane(p, 2, 5, 6), (std::vector<std::int32_t>{5, 6, 7, 5, 6, 7}));
  // Text resumes in all three planes at 5 + max(2, 3) = 8, the larger side of the grid.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(plane(p, k, 11, 2), (std::vector<std::int32_t>{8, 9}));
  // The delta is the next position minus the token count, 10 - 13 = -3. Adding it to a token index
  // after the prompt continues the positions.
  EXPECT_EQ(p.position_delta, 9 + 1 - 13);
  EXPECT_EQ(p.token_kinds[4], 0);
  EXPECT_EQ(p.token_kinds[5], 1);
  EXPECT_EQ(items[0].token_spans.size(), 1u);
  EXPECT_EQ(items[0].token_spans[0].token_count, 6u);

  std::vector<VisionItem> none;
  const MultimodalPositions text = assign_multimodal_positions(ids, {}, none);
  EXPECT_EQ(plane(text, 2, 12, 1)[0], 12);
  EXPECT_EQ(text.position_delta, 0);
}

TEST(MultimodalPositions, Refusals) {
  const std::vector<TokenId> ids(20, 7);
  struct Case {
    std::vector<MediaTokenRun> runs;
    std::vector<VisionItem> items;
    std::string error;
  };
  // In order: 5 pads for a 6-pad grid; a run starting at 8 before the first ends at 11; a run
  // ending at 24 with 20 ids; media index 1 with one item; group 1 without group 0; a second group
  // for a single-frame image; one run for two frames.
  const std::vector<Case> cases = {
      {{{5, 5, 1, 0, 0}}, {item_of(1, 1, 4, 6)}, "vision placeholder run does not match media grid"},
      {{{5, 6, 1, 0, 0}, {8, 6, 1, 0, 0}}, {item_of(1, 1, 4, 6)}, "encoded media token runs are not ordered disjoint spans"},
      {{{18, 6, 1, 0, 0}}, {item_of(1, 1, 4, 6)}, "encoded media token runs are not ordered disjoint spans"},
      {{{5, 6, 1, 1, 0}}, {item_of(1, 1, 4, 6)}, "encoded media token run references no Vision item"},
      {{{5, 4, 2, 0, 1}}, {item_of(2, 2, 4, 4)}, "encoded media token run identity is inconsistent"},
      {{{5, 6, 1, 0, 0}, {12, 6, 1, 0, 1}}, {item_of(1, 1, 4, 6)}, "encoded media token run exceeds its temporal grid"},
      {{{5, 4, 2, 0, 0}}, {item_of(2, 2, 4, 4)}, "media grid count does not match placeholder runs"},
  };
  for (const Case& c : cases) {
    // Position assignment writes token spans into the items, so each const case hands over a copy.
    std::vector<VisionItem> items = c.items;
    EXPECT_EQ(error_of([&] { assign_multimodal_positions(ids, c.runs, items); }), c.error);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
