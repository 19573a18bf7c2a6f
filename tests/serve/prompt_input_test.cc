/*
 * Checks how build_prompt_input turns a request into prompt messages, tools and cache markers. The
 * helpers build requests by hand, kFetch supplies media without a network, and markers_of reduces
 * markers to rows that can be compared. Marker positions refer to the built prompt, so parts added
 * while building shift them.
 */
#include "serve/prompt_input.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace drelix::serve {
namespace {

ContentPart text(std::string value, bool marked = false) {
  ContentPart part;
  part.text = std::move(value);
  // The middle value comes back as the marker's evidence: 1 here, while the test below uses 4 on a
  // message and 2 on a tool to tell the sources apart.
  if (marked) part.cache_breakpoint = CacheBreakpoint{0, 1, 0};
  return part;
}

ContentPart media_part(ContentKind kind, bool marked = false) {
  ContentPart part;
  part.kind = kind;
  part.type_label = "image_url";
  part.source.kind = MediaSource::kUrl;
  part.source.location = "https://x/a.png";
  if (marked) part.cache_breakpoint = CacheBreakpoint{0, 1, 0};
  return part;
}

RequestMessage message(MessageRole role, std::vector<ContentPart> parts) {
  RequestMessage m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

// Returns three fixed bytes and copies the location and the oversize flag from the part. A kind
// other than Video becomes Image.
const MediaCallback kFetch = [](const ContentPart& part) {
  OwnedMedia media;
  media.kind = part.kind == ContentKind::Video ? MediaKind::Video : MediaKind::Image;
  media.bytes = {1, 2, 3};
  media.source = part.source.location;
  media.oversized_image_error = part.reject_oversized;
  return media;
};

// Which fields matter depends on location: in the rows below 0 marks a whole message, 1 a place
// after a part, 2 a byte length in the leading instruction and 3 a tool.
struct MarkerView {
  std::uint32_t message, part, instruction_bytes, tool;
  std::uint8_t location, evidence;
  bool operator==(const MarkerView&) const = default;
};

// Keeps the order of the markers, so the expected lists check order as well as content.
std::vector<MarkerView> markers_of(const PromptInput& input) {
  std::vector<MarkerView> out;
  for (const auto& m : input.cache.markers) {
    out.push_back({m.message, m.part, m.instruction_bytes, m.tool, m.location, m.evidence});
  }
  return out;
}

TEST(BuildPromptInput, MessagesAndMarkers) {
  GenerationRequest r;
  r.messages.push_back(message(MessageRole::System, {text("0123456789"), text("abcde", true)}));
  RequestMessage tool = message(MessageRole::Tool, {text("x", true)});
  tool.tool_error = true;
  tool.tool_call_id = "call_1";
  r.messages.push_back(tool);
  RequestMessage assistant = message(MessageRole::Assistant, {text("ok")});
  assistant.reasoning = "why";
  assistant.tool_calls.push_back({"c", "f", "{}"});
  assistant.cache_breakpoint = CacheBreakpoint{0, 4, 0};
  r.messages.push_back(assistant);
  r.messages.push_back(message(MessageRole::User, {media_part(ContentKind::Image, true), text("?")}));
  r.tools.push_back({"a", "", R"({"type":"object"})", {}, {}});
  r.tools.push_back({"b", "", R"({"type":"object"})", {}, CacheBreakpoint{0, 2, 0}});
  r.continue_final_message = true;
  r.automatic_cache_markers = false;
  ThinkingOptions thinking{true, ReasoningEffort::Low, false, "{}"};

  const PromptInput input = build_prompt_input(r, thinking, kFetch);
  ASSERT_EQ(input.messages.size(), 4u);
  const auto& t = input.messages[1];
  // The request gave this tool message one part; tool_error puts a text part in front of it, which
  // makes two.
  ASSERT_EQ(t.content.size(), 2u);
  EXPECT_EQ(t.content[0].text, "[tool_error]\n");
  EXPECT_EQ(t.tool_call_id, "call_1");
  EXPECT_EQ(input.messages[2].reasoning_content, "why");
  ASSERT_EQ(input.messages[2].tool_calls.size(), 1u);
  EXPECT_EQ(input.messages[3].content[0].kind, PromptPartKind::Media);
  EXPECT_EQ(input.messages[3].content[0].media.bytes.size(), 3u);
  EXPECT_EQ(input.tools.size(), 2u);
  EXPECT_TRUE(input.continue_final_message);
  EXPECT_EQ(input.reasoning_effort, ReasoningEffort::Low);
  EXPECT_FALSE(input.cache.automatic_markers);
  // Message, part and tool are counts that include the marked item, not indexes. The tool result
  // is input.messages[1] and "x" its second part, hence 2 and 2; the second tool gives 2.
  EXPECT_EQ(markers_of(input), (std::vector<MarkerView>{
                                   {0, 0, 15, 0, 2, 1},  // leading instruction, 10 + 5 bytes
                                   {2, 2, 0, 0, 1, 1},   // after "x", behind the error marker
                                   {3, 0, 0, 0, 0, 4},   // whole assistant message
                                   {4, 1, 0, 0, 1, 1},   // after the image
                                   {0, 0, 0, 2, 3, 2},   // after the second tool
                               }));

  // With tool choice None the tools are left out, and the marker on tool "b" goes with them: 5 - 1
  // = 4.
  r.tool_choice = ToolChoice::None;
  const PromptInput hidden = build_prompt_input(r, thinking, kFetch);
  EXPECT_TRUE(hidden.tools.empty());
  EXPECT_EQ(hidden.cache.markers.size(), 4u);
}

TEST(BuildPromptInput, FirstUserAndMediaMarkersAndFailures) {
  GenerationRequest r;
  r.messages.push_back(message(MessageRole::User, {text("a"), text("b", true)}));
  // A leading user message is no instruction, so its marker counts message and part (1, 2) and has
  // no byte length.
  EXPECT_EQ(markers_of(build_prompt_input(r, {}, kFetch)), (std::vector<MarkerView>{{1, 2, 0, 0, 1, 1}}));
  // A system message holding media is marked by part as well, since a length in text bytes could
  // not describe a place after an image.
  r.messages[0] = message(MessageRole::System, {media_part(ContentKind::Image, true)});
  EXPECT_EQ(markers_of(build_prompt_input(r, {}, kFetch)), (std::vector<MarkerView>{{1, 1, 0, 0, 1, 1}}));
  // The request still holds the image, so a callback is needed. Its absence is reported as a logic
  // error, not as an ApiError blaming the client.
  EXPECT_EQ(testing::logic_error_of([&] { build_prompt_input(r, {}, nullptr); }),
            "media acquisition callback is not configured");
  // An unsupported part is refused as a client error, and type_label supplies the name the message
  // quotes.
  ContentPart audio;
  audio.kind = ContentKind::Unsupported;
  audio.type_label = "input_audio";
  r.messages[0] = message(MessageRole::User, {audio});
  const ApiError e = testing::error_of([&] { build_prompt_input(r, {}, kFetch); });
  EXPECT_EQ(e.message, "content type 'input_audio' is not supported");
  EXPECT_EQ(e.param, "messages");
  EXPECT_EQ(e.code, "modality_not_supported");
}

}  // namespace
}  // namespace drelix::serve
