/*
 * Checks how rendered chat text becomes token ids and how the byte offsets that come with it
 * become token positions. The chats are written by hand and encoded with the test model's
 * tokenizer, so each offset must be kept in step with its text.
 */
#include "models/qwen3_5/frontend/prompt_tokenization.h"

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

const Tokenizer& tokenizer() {
  static const FrontendResources resources = testing::ResourceDocuments::test_model().parsed();
  return *resources.tokenizer;
}

// The text must encode to exactly one token; with no ids at all, at(0) throws.
TokenId single_id(std::string_view text) {
  const auto ids = tokenizer().encode(text, {});
  EXPECT_EQ(ids.size(), 1u) << text;
  return ids.at(0);
}

TEST(PromptTokenization, BoundariesMapToTokenPositions) {
  RenderedChat chat;
  chat.text = "<|im_start|>user\n<|im_end|><|im_end|>\n";
  const TokenId end = single_id("<|im_end|>");
  // "<|im_start|>" takes 12 bytes and "user" with its newline 5, so the typed marker begins at 17.
  // It is 10 bytes long and ends at 27, where the template's own marker starts.
  const std::uint64_t typed_begin = 17;
  const std::uint64_t typed_end = 27;
  chat.literal_spans = {{typed_begin, typed_end}};  // the first "<|im_end|>" is request text
  chat.rewrite_checkpoint = RenderedRewriteCheckpoint{true, typed_end};
  chat.rewrite_execution_boundaries = {0, typed_end, typed_end};
  chat.message_boundaries = {std::nullopt, typed_end + 10, typed_begin + 1};  // the last one splits text
  chat.cache_boundaries = {typed_end, std::nullopt};

  const TokenizedPrompt prompt = tokenize_rendered_chat(tokenizer(), chat, UINT64_MAX);
  // The typed marker is plain text: exactly one end-marker id comes out.
  EXPECT_EQ(std::count(prompt.ids.begin(), prompt.ids.end(), end), 1);
  const auto marker = std::find(prompt.ids.begin(), prompt.ids.end(), end);
  const auto marker_index = static_cast<std::uint32_t>(marker - prompt.ids.begin());
  ASSERT_TRUE(prompt.rewrite_checkpoint);
  EXPECT_TRUE(prompt.rewrite_checkpoint->preserved);
  EXPECT_EQ(prompt.rewrite_checkpoint->token, marker_index);
  // The boundary at 0 gives no frontier; two equal ones give one.
  EXPECT_EQ(prompt.rewrite_frontiers, std::vector<std::uint32_t>{marker_index});
  ASSERT_EQ(prompt.message_boundaries.size(), 3u);
  EXPECT_FALSE(prompt.message_boundaries[0]);
  // Offset 37 is the end of the real marker, so it maps to the token after it.
  EXPECT_EQ(prompt.message_boundaries[1], marker_index + 1);
  EXPECT_EQ(prompt.cache_boundaries, (std::vector<std::optional<std::uint32_t>>{marker_index, std::nullopt}));

  // Cut at the limit: only the ids.
  const TokenizedPrompt cut = tokenize_rendered_chat(tokenizer(), chat, 3);
  EXPECT_EQ(cut.ids.size(), 3u);
  EXPECT_FALSE(cut.rewrite_checkpoint);
  EXPECT_TRUE(cut.message_boundaries.empty());
}

TEST(PromptTokenization, UnexpandedMediaIsRefused) {
  RenderedChat chat;
  chat.text = "<|vision_start|><|image_pad|><|vision_end|>";
  // "<|vision_start|>" is 16 bytes and the pad marker 13, which gives 16 to 29. A placeholder
  // still listed here means that the media was not expanded into its tokens.
  chat.media_placeholders.push_back({16, 29, ChatContentKind::Image, 0});
  EXPECT_THROW(tokenize_rendered_chat(tokenizer(), chat, UINT64_MAX), std::logic_error);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
