/*
 * Checks two pieces that prompt preparation rests on: the control that stops a request on
 * cancellation or deadline, and the conversion of prompt messages into chat messages. The control
 * tests compare the kind and exact text of the error thrown for a named phase. The conversion
 * tests cover one message with many fields set, one with text alone, and parts that must be
 * refused.
 */
#include "models/qwen3_5/frontend/prompt_input.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/engine/public/request_error.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

// Returns a copy of the error so the caller can inspect it after the handler. If check() does not
// throw, the failure is recorded and an Unavailable error is returned, which matches neither of
// the kinds the test expects.
RequestError check_error(const PreparationControl& control, std::string_view phase) {
  try {
    control.check(phase);
  } catch (const RequestError& e) {
    return e;
  }
  ADD_FAILURE() << "check did not throw";
  return RequestError(RequestErrorKind::Unavailable, "");
}

TEST(PreparationControl, CancellationWinsOverExpiryAndTheDeadlineInstantCounts) {
  // A default control has no deadline and no callback set, and must let work go on.
  EXPECT_NO_THROW(PreparationControl{}.check("preparation"));

  PreparationControl both;
  // The deadline is a second past and the callback says cancelled, so both reasons hold at once
  // and the cancellation must be the one reported.
  both.deadline = steady_now() - std::chrono::seconds(1);
  both.is_cancelled = [] { return true; };
  const RequestError cancelled = check_error(both, "preparation");
  EXPECT_EQ(cancelled.kind(), RequestErrorKind::Cancelled);
  EXPECT_STREQ(cancelled.what(), "inference request was cancelled during preparation");

  PreparationControl expired;
  // The deadline is the current instant. Even if the clock has not advanced when check() reads it,
  // an equal time must count as expired.
  expired.deadline = steady_now();
  expired.is_cancelled = [] { return false; };
  const RequestError late = check_error(expired, "tokenization");
  EXPECT_EQ(late.kind(), RequestErrorKind::Expired);
  EXPECT_STREQ(late.what(), "inference request expired during tokenization");

  PreparationControl future;
  future.deadline = steady_now() + std::chrono::hours(1);
  EXPECT_NO_THROW(future.check("chat template"));
}

// The media type stays image/png for a video as well; the conversion goes by kind.
PromptPart media_part(MediaKind kind, std::vector<std::uint8_t> bytes, bool oversized = false) {
  PromptPart part;
  part.kind = PromptPartKind::Media;
  part.media.kind = kind;
  part.media.bytes = std::move(bytes);
  part.media.media_type = "image/png";
  part.media.source = "inline-bytes";
  part.media.oversized_image_error = oversized;
  return part;
}

TEST(ToChatMessages, ConvertsEveryFieldAndConsumesTheInput) {
  PromptMessage message;
  message.role = ChatRole::Assistant;
  message.reasoning_content = "because";
  message.tool_call_id = "call-1";
  message.tool_calls.push_back(PromptToolCall{"id", "get", R"({"a":1})"});
  PromptPart text;
  // The length of 4 is needed because the text holds a zero byte, where a plain C string would end
  // after the first letter. The last byte is not valid UTF-8, so this also shows that text passes
  // through unaltered.
  text.text = std::string("t\0x\xff", 4);
  message.content.push_back(text);
  message.content.push_back(media_part(MediaKind::Video, {1, 2, 3}, true));
  std::vector<PromptMessage> input;
  input.push_back(message);
  PromptMessage text_only;
  text_only.content.push_back(text);
  input.push_back(text_only);

  const std::vector<ChatMessage> out = to_chat_messages(std::move(input));
  // The caller's vector must end up empty, so the messages and their media bytes do not stay
  // behind in it.
  EXPECT_TRUE(input.empty());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].role, ChatRole::Assistant);
  EXPECT_EQ(out[0].reasoning_content, "because");
  EXPECT_EQ(out[0].tool_call_id, "call-1");
  ASSERT_EQ(out[0].tool_calls.size(), 1u);
  EXPECT_EQ(out[0].tool_calls[0].arguments, R"({"a":1})");
  ASSERT_EQ(out[0].content.size(), 2u);
  EXPECT_EQ(out[0].content[0].text, std::string("t\0x\xff", 4));
  EXPECT_EQ(out[0].content[1].kind, ChatContentKind::Video);
  EXPECT_EQ(out[0].content[1].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(out[0].content[1].source, "inline-bytes");
  EXPECT_TRUE(out[0].content[1].oversized_image_error);
  EXPECT_TRUE(out[0].has_media());
  // The second message holds text alone and is there to show has_media answering false.
  EXPECT_FALSE(out[1].has_media());
}

TEST(ToChatMessages, RefusesBadParts) {
  struct Case {
    PromptPart part;
    const char* message;
  };
  PromptPart bad_kind;
  bad_kind.kind = static_cast<PromptPartKind>(7);
  // The first two cases share the invalid kind 9 and differ in their bytes. With no bytes the
  // missing-bytes error must win, so that check comes before the kind check; one byte is enough to
  // reach the latter.
  const Case cases[] = {
      {media_part(static_cast<MediaKind>(9), {}), "frontend media input contains no owning bytes"},
      {media_part(static_cast<MediaKind>(9), {1}), "frontend media kind is invalid"},
      {bad_kind, "frontend message-part kind is invalid"},
  };
  for (const Case& c : cases) {
    // One default message per case, with a copy of the part, since the cases are const and the
    // input is given away.
    std::vector<PromptMessage> input(1);
    input[0].content.push_back(c.part);
    try {
      to_chat_messages(std::move(input));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
