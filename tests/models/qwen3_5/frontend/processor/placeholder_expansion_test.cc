/*
 * Checks the step that replaces each single media pad in a rendered chat with as many pads as its
 * vision item needs. Growing the text moves what follows, so spans, checkpoints and boundaries
 * must be shifted along with it. The tests build small chats with chat_with, expand them against
 * matching or mismatched items, and compare text, runs and offsets. The last test exercises the
 * offset mapping alone.
 */
#include "models/qwen3_5/frontend/placeholder_expansion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "support/error_message.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using test_errors::error_of;

// Height and width count grid cells, and one pad covers 2 x 2 of them, so a 2 x 2 image needs a
// single pad.
VisionItem image(std::int32_t h, std::int32_t w) {
  VisionItem item;
  item.kind = 1;
  item.grid_t = 1;
  item.grid_h = h;
  item.grid_w = w;
  return item;
}

// The timestamps are passed apart from t, which lets a refusal case give a count that does not
// match the grid.
VisionItem video(std::int32_t t, std::int32_t h, std::int32_t w, std::vector<double> timestamps) {
  VisionItem item;
  item.kind = 2;
  item.grid_t = t;
  item.grid_h = h;
  item.grid_w = w;
  item.timestamps = std::move(timestamps);
  return item;
}

// "A<|vision_start|><|image_pad|><|vision_end|>B" followed by more media in
// the same form; placeholders point at each pad marker.
RenderedChat chat_with(const std::vector<ChatContentKind>& kinds) {
  // Media indices follow the order of kinds. Each placeholder covers the 13-byte pad without its
  // wrapper, so the first one is always [17, 30): one byte for "A" and 16 for the vision start
  // marker.
  RenderedChat chat;
  chat.text = "A";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    chat.text += kVisionStartMarker;
    const std::uint64_t begin = chat.text.size();
    chat.text += kinds[i] == ChatContentKind::Image ? kImagePadMarker : kVideoPadMarker;
    chat.media_placeholders.push_back({begin, begin + 13, kinds[i], i});
    chat.text += kVisionEndMarker;
  }
  chat.text += "B";
  return chat;
}

std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(PlaceholderExpansion, ImageExpandsAndMovesEveryOffset) {
  RenderedChat chat = chat_with({ChatContentKind::Image});
  // The offsets are copied out first because the chat is moved into the expansion below.
  const std::uint64_t begin = chat.media_placeholders[0].begin;
  const std::uint64_t end = chat.media_placeholders[0].end;
  // With one image the text has 45 bytes, so this is 44, the end of the 14-byte vision end marker.
  const std::uint64_t after = chat.text.size() - 1;  // before "B"
  chat.literal_spans = {{0, 1}, {after, after + 1}};
  chat.rewrite_checkpoint = RenderedRewriteCheckpoint{true, after};
  chat.rewrite_execution_boundaries = {begin, end};
  // An unset boundary must keep its slot, since the lists are read by index.
  chat.message_boundaries = {std::nullopt, after};
  chat.cache_boundaries = {std::uint64_t{0}, std::nullopt};

  const std::vector<VisionItem> items = {image(46, 82)};
  const RenderedChat out = expand_media_placeholders(std::move(chat), items);
  // 46 x 82 cells merge to 23 x 41 pads. They take 943 * 13 = 12259 bytes in place of 13, so later
  // offsets grow by 12246 and "B" moves from 44 to 12290.
  const std::uint64_t pads = 23 * 41;
  ASSERT_EQ(pads, 943u);
  const std::uint64_t shift = pads * 13 - 13;
  EXPECT_EQ(shift, 12246u);
  EXPECT_EQ(out.text, "A" + std::string(kVisionStartMarker) + repeat(kImagePadMarker, pads) +
                          std::string(kVisionEndMarker) + "B");
  EXPECT_TRUE(out.media_placeholders.empty());
  ASSERT_EQ(out.media_runs.size(), 1u);
  EXPECT_EQ(out.media_runs[0].begin, begin);
  EXPECT_EQ(out.media_runs[0].end, begin + 12259);
  EXPECT_EQ(out.media_runs[0].kind, 1);
  EXPECT_EQ(out.media_runs[0].group, 0u);
  // Offsets at the placeholder's begin stay in front, at its end move after it.
  EXPECT_EQ(out.rewrite_execution_boundaries, (std::vector<std::uint64_t>{begin, end + shift}));
  EXPECT_EQ(out.literal_spans[0].begin, 0u);
  EXPECT_EQ(out.literal_spans[1].begin, after + shift);
  EXPECT_EQ(out.rewrite_checkpoint->offset, after + shift);
  EXPECT_EQ(out.message_boundaries[0], std::nullopt);
  EXPECT_EQ(out.message_boundaries[1], after + shift);
  EXPECT_EQ(out.cache_boundaries[0], 0u);
  EXPECT_EQ(out.cache_boundaries[1], std::nullopt);
}

TEST(PlaceholderExpansion, VideoGroupsCarryTimestampsAndWrappers) {
  const std::vector<VisionItem> items = {video(2, 4, 4, {0.5, 1.5}), image(2, 2)};
  const RenderedChat out =
      expand_media_placeholders(chat_with({ChatContentKind::Video, ChatContentKind::Image}), items);
  const std::string start(kVisionStartMarker), end(kVisionEndMarker);
  const std::string pads = repeat(kVideoPadMarker, 4);
  // The wrapper already in the chat stays around the whole video, while each group adds a
  // timestamp and a wrapper of its own inside it. That is why two end markers meet after the
  // second group.
  EXPECT_EQ(out.text, "A" + start + "<0.5 seconds>" + start + pads + end + "<1.5 seconds>" + start + pads + end +
                          end + start + std::string(kImagePadMarker) + end + "B");
  ASSERT_EQ(out.media_runs.size(), 3u);
  for (std::size_t g = 0; g < 2; ++g) {
    const MediaByteRun& run = out.media_runs[g];
    EXPECT_EQ(run.kind, 2);
    EXPECT_EQ(run.media_index, 0u);
    EXPECT_EQ(run.group, g);
    // A run covers only the pads of its group; timestamps and wrappers stay outside it.
    EXPECT_EQ(out.text.substr(run.begin, run.end - run.begin), pads);
  }
  EXPECT_EQ(out.media_runs[2].media_index, 1u);
  EXPECT_EQ(out.text.substr(out.media_runs[2].begin, 13), kImagePadMarker);
}

TEST(PlaceholderExpansion, Refusals) {
  const std::vector<VisionItem> one_image = {image(2, 2)};
  struct Case {
    const char* name;
    RenderedChat chat;
    std::vector<VisionItem> items;
    std::string error;
  };
  std::vector<Case> cases;
  // The result already carries media runs, so a second expansion is refused even with the same
  // items.
  RenderedChat expanded = expand_media_placeholders(chat_with({ChatContentKind::Image}), one_image);
  cases.push_back({"twice", expanded, one_image, "rendered chat media placeholders were already expanded"});
  cases.push_back({"count", chat_with({ChatContentKind::Image}), {}, "chat media count does not match rendered placeholders"});
  RenderedChat swapped = chat_with({ChatContentKind::Image, ChatContentKind::Image});
  // Both placeholders are images, so only their media indices reveal the wrong order.
  std::swap(swapped.media_placeholders[0].media_index, swapped.media_placeholders[1].media_index);
  cases.push_back({"order", swapped, {image(2, 2), image(2, 2)}, "chat media order does not match rendered placeholders"});
  cases.push_back({"kind", chat_with({ChatContentKind::Image}), {video(1, 2, 2, {0.0})},
                   "chat media order does not match rendered placeholders"});
  RenderedChat moved = chat_with({ChatContentKind::Image});
  // The range is still 13 bytes long but now begins on the last byte of the vision start marker,
  // so its text is no longer the pad.
  moved.media_placeholders[0].begin -= 1;
  moved.media_placeholders[0].end -= 1;
  cases.push_back({"text", moved, one_image, "rendered media placeholder metadata does not match its text"});
  RenderedChat inside = chat_with({ChatContentKind::Image});
  // The span begins one byte inside the pad. After expansion such an offset would have no single
  // place to go.
  inside.literal_spans = {{inside.media_placeholders[0].begin + 1, inside.text.size()}};
  cases.push_back({"span", inside, one_image, "literal span intersects a media placeholder"});
  RenderedChat beyond = chat_with({ChatContentKind::Image});
  // An offset equal to the text size is still valid, as the remap test below shows with 50; one
  // byte more is refused.
  beyond.message_boundaries = {beyond.text.size() + 1};
  cases.push_back({"beyond", beyond, one_image, "message boundary byte offset exceeds rendered chat"});
  cases.push_back({"timestamps", chat_with({ChatContentKind::Video}), {video(2, 2, 2, {0.0})},
                   "video timestamp count does not match grid"});
  for (Case& c : cases) {
    // The chat is moved out of its case, so the loop variable is not const and each case can run
    // only once.
    EXPECT_EQ(error_of([&] { expand_media_placeholders(std::move(c.chat), c.items); }), c.error) << c.name;
  }
}

TEST(PlaceholderExpansion, RemapKeepsEdgesOutsideTheExpansion) {
  // An entry holds the old begin, the old end and the new end of a placeholder. The shift after
  // the first is 49 - 23 = 26, or two more pads, and after the second 95 - 43 = 52 in total.
  const std::vector<OffsetMapEntry> map = {{10, 23, 49}, {30, 43, 95}};  // +26, then +52
  EXPECT_EQ(remap_offset(map, 50, 0, "x"), 0u);
  EXPECT_EQ(remap_offset(map, 50, 10, "x"), 10u);
  EXPECT_EQ(remap_offset(map, 50, 23, "x"), 49u);
  // The begin of the second placeholder takes only the shift of the first: 30 + 26 = 56.
  EXPECT_EQ(remap_offset(map, 50, 30, "x"), 56u);
  EXPECT_EQ(remap_offset(map, 50, 50, "x"), 102u);
  // 42 lies strictly between 30 and 43, so it maps to no edge. The last argument names the offset
  // in the message.
  EXPECT_EQ(error_of([&] { remap_offset(map, 50, 42, "cache boundary"); }),
            "cache boundary intersects a media placeholder");
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
