/*
 * Checks how cache hints become a plan of marked token positions. The tests write the message
 * boundaries by hand: entry m is the token position after the first m messages, and an empty entry
 * means there is none. One helper fills in the remaining planner arguments and returns the plan;
 * another returns the text of the refusal, or an empty string on success. Evidence values show
 * where a planned marker came from, and its index ties it back to the order of the markers.
 */
#include "models/qwen3_5/frontend/prompt_cache_planning.h"

#include <gtest/gtest.h>

namespace drelix::models::qwen3_5::frontend {
namespace {

using Positions = std::vector<std::optional<std::uint32_t>>;

// The default evidence is 1 because a shared marker with evidence 0 is refused.
ContextCacheMarker message_marker(std::uint32_t message, std::uint8_t evidence = 1) {
  ContextCacheMarker marker;
  marker.message = message;
  marker.evidence = evidence;
  return marker;
}

// Plans with no tool block or leading instructions. `boundaries` must not be empty: its size less
// one is the number of messages.
PromptCachePlan plan(ContextCacheHints hints, const Positions& boundaries, std::uint32_t tokens = 100,
                     std::vector<VisionItem> items = {}) {
  // No marker has a position from the renderer, so message markers are placed through
  // `boundaries`.
  const Positions rendered(hints.markers.size(), std::nullopt);
  // Copied first, because `hints` is moved into the call below and its markers must not be read
  // after that.
  const std::vector<ContextCacheMarker> markers = hints.markers;
  return plan_prompt_cache(std::move(hints), boundaries.size() - 1, boundaries, markers, rendered, items,
                           std::nullopt, std::nullopt, tokens);
}

std::string plan_error(ContextCacheHints hints, const Positions& boundaries) {
  try {
    plan(std::move(hints), boundaries);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(PromptCachePlanning, KeysAndRetention) {
  ContextCacheHints hints;
  hints.automatic_markers = false;
  hints.publish = false;
  PromptCachePlan result = plan(hints, {std::nullopt, 10});
  // Without a retention hint the session key decides: 2 without a key, 1 with one. The plan
  // numbers differ from the hint numbers, as a hint of 2 gives 3 below.
  EXPECT_EQ(result.retention, 2);
  EXPECT_TRUE(result.markers.empty());
  EXPECT_FALSE(result.publish);

  hints.session_key = std::string(256, 'k');
  result = plan(hints, {std::nullopt, 10});
  EXPECT_EQ(result.retention, 1);
  EXPECT_EQ(result.session_key_length, 256);
  EXPECT_TRUE(result.has_session_key);
  hints.retention = 2;
  EXPECT_EQ(plan(hints, {std::nullopt, 10}).retention, 3);

  const std::string key_error = "context cache session_key must contain 1 to 256 bytes";
  hints.session_key = std::string(257, 'k');
  EXPECT_EQ(plan_error(hints, {std::nullopt, 10}), key_error);
  // An empty string is a key of 0 bytes and is refused, while reset() below means that there is no
  // key.
  hints.session_key = std::string();
  EXPECT_EQ(plan_error(hints, {std::nullopt, 10}), key_error);
  hints.session_key.reset();
  hints.retention = 1;
  EXPECT_EQ(plan_error(hints, {std::nullopt, 10}), "LiveSession retention requires a session_key");
  hints.retention = 3;
  EXPECT_EQ(plan_error(hints, {std::nullopt, 10}), "context cache retention hint is invalid");
}

TEST(PromptCachePlanning, MarkerValidation) {
  ContextCacheHints hints;
  struct Case {
    ContextCacheMarker marker;
    std::string message;
  };
  ContextCacheMarker part = message_marker(1);
  part.location = 1;
  ContextCacheMarker tool;
  tool.location = 3;
  tool.evidence = 1;
  ContextCacheMarker bad_kind = message_marker(1);
  bad_kind.kind = 2;
  ContextCacheMarker bad_location = message_marker(0);
  bad_location.location = 4;
  // The boundaries used below describe one message, so marker 1 is valid and marker 2 is out of
  // range.
  const std::vector<Case> cases = {
      {message_marker(1), ""},
      {message_marker(2), "context cache message marker is invalid"},
      {part, "context cache message-part marker is invalid"},
      {tool, "context cache tool marker is invalid"},
      {bad_kind, "context cache marker kind is invalid"},
      {bad_location, "context cache marker location is invalid"},
      {message_marker(1, 0), "shared context cache marker evidence is empty"},
  };
  for (const auto& c : cases) {
    hints.markers = {c.marker};
    EXPECT_EQ(plan_error(hints, {std::nullopt, 10}), c.message) << c.message;
  }
  // These five would all merge into one position, yet they are refused: the limit counts the
  // markers as given.
  hints.markers.assign(5, message_marker(1));
  EXPECT_EQ(plan_error(hints, {std::nullopt, 10}),
            "PromptInput supports at most four explicit cache markers");
}

TEST(PromptCachePlanning, MarkersMergeAndAutomaticMarkersFollow) {
  ContextCacheHints hints;
  hints.markers = {message_marker(1, 1), message_marker(1, 2), message_marker(0, 4)};
  const PromptCachePlan result = plan(hints, {0, 40});
  ASSERT_EQ(result.markers.size(), 2u);
  EXPECT_EQ(result.markers[0].token, 40u);
  EXPECT_EQ(result.markers[0].evidence, 3);  // merged into the first, keeping its index
  EXPECT_EQ(result.markers[0].marker_index, 0u);
  EXPECT_EQ(result.markers[1].evidence, 16);  // the prompt end; the boundary 0 adds nothing
  EXPECT_EQ(result.markers[1].token, 100u);
  // Numbering continues after the three explicit markers, including the dropped one.
  EXPECT_EQ(result.markers[1].marker_index, 3u);

  ContextCacheHints only_auto;
  // With no explicit markers the numbering starts at 0. The message also ends at 100, and the plan
  // still holds one marker there.
  const PromptCachePlan single = plan(only_auto, {std::nullopt, 100});
  ASSERT_EQ(single.markers.size(), 1u);
  EXPECT_EQ(single.markers[0].evidence, 16);
  EXPECT_EQ(single.markers[0].marker_index, 0u);
}

// The fullest plan: four explicit markers at distinct places and the three
// automatic ones (tool block, leading instructions, prompt end) make seven,
// the most the shared-capture schedule weighs.
TEST(PromptCachePlanning, AFullPlanHoldsSevenMarkers) {
  ContextCacheHints hints;
  hints.markers = {message_marker(1), message_marker(2), message_marker(3), message_marker(4)};
  std::vector<ContextCacheMarker> render = hints.markers;
  render.push_back(automatic_tool_marker(2));
  const Positions rendered = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5};
  const Positions boundaries = {std::nullopt, 10, 20, 30, 40, 60};
  const PromptCachePlan result =
      plan_prompt_cache(hints, boundaries.size() - 1, boundaries, render, rendered, {}, 4, 5, 100);
  ASSERT_EQ(result.markers.size(), 7u);
  std::vector<std::uint32_t> tokens;
  for (const PlannedCacheMarker& m : result.markers) tokens.push_back(m.token);
  // Plan order is not token order: the explicit markers come first, then tools, instructions and
  // the prompt end.
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{10, 20, 30, 40, 5, 60, 100}));
}

TEST(PromptCachePlanning, PositionsInsideAVisionItemAreDropped) {
  VisionItem item;
  // The spans cover tokens 10 to 13 and 20 to 23. Position 15 lies between them but still inside
  // the item, so it is dropped; position 10 is the item's start and splits nothing.
  item.token_spans = {{10, 4}, {20, 4}};
  ContextCacheHints hints;
  hints.automatic_markers = false;
  hints.markers = {message_marker(1), message_marker(2)};
  const PromptCachePlan result = plan(hints, {std::nullopt, 15, 10}, 100, {item});
  ASSERT_EQ(result.markers.size(), 1u);
  EXPECT_EQ(result.markers[0].token, 10u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
