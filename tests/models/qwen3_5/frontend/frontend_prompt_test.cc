/*
 * Checks the life cycle of a prepared prompt: an empty one, one that owns its data, and one whose
 * data was moved or released. Errors are compared by exception type and exact message through
 * expect_error.
 */
#include "models/qwen3_5/frontend/frontend_prompt.h"

#include <gtest/gtest.h>

namespace drelix::models::qwen3_5::frontend {
namespace {
namespace frontend_prompt_test {

// E is named by the caller and F is deduced. A call that throws nothing is reported as a failure,
// and an exception not derived from E escapes to the test framework.
template <typename E, typename F>
void expect_error(F&& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(FrontendPrompt, EmptyPromptsReportTheirStateByOperation) {
  FrontendPrompt empty;
  // std::invalid_argument is itself a std::logic_error, so a handler for std::logic_error takes
  // the errors of all three operations.
  expect_error<std::logic_error>([&] { empty.summary(); }, "prepared prompt is empty");
  expect_error<std::invalid_argument>([&] { empty.impl(); }, "prepared prompt is empty");
  expect_error<std::invalid_argument>([&] { empty.release(); }, "prepared prompt is empty");
  EXPECT_EQ(empty.preparation_stats().total, 0.0);
}

TEST(FrontendPrompt, SummaryStatisticsAndRelease) {
  auto impl = std::make_unique<FrontendPrompt::Impl>();
  impl->ids = {5, 6, 7};
  impl->thinking = true;
  impl->statistics.total = 0.25;
  impl->statistics.attention_pairs = 99;
  impl->statistics.patch_bytes = 12;
  fill_text_positions(*impl);
  // Three planes of three tokens lie one after another, and for plain text each counts 0, 1, 2.
  EXPECT_EQ(impl->positions, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(impl->token_kinds, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(impl->position_delta, 0);

  FrontendPrompt prompt(std::move(impl));
  const FrontendPromptSummary summary = prompt.summary();
  EXPECT_TRUE(summary.thinking);
  EXPECT_EQ(summary.prompt_tokens, 3u);
  EXPECT_FALSE(summary.has_media);
  EXPECT_EQ(prompt.preparation_stats().total, 0.25);
  EXPECT_EQ(prompt.preparation_stats().patch_bytes, 12u);

  FrontendPrompt moved = std::move(prompt);
  EXPECT_TRUE(prompt.empty());
  const FrontendPrompt::Impl released = moved.release();
  EXPECT_EQ(released.ids.size(), 3u);
  EXPECT_TRUE(moved.empty());
  expect_error<std::invalid_argument>([&] { moved.release(); }, "prepared prompt is empty");

  // This prompt owns data but has no ids, which is a different error from being empty.
  FrontendPrompt no_tokens(std::make_unique<FrontendPrompt::Impl>());
  expect_error<std::invalid_argument>([&] { no_tokens.summary(); },
                                      "prepared prompt must contain at least one token");
  // 1ull << 32 is 4294967296, the first count that does not fit in 32 bits.
  expect_error<std::invalid_argument>([] { checked_prompt_token_count(1ull << 32); },
                                      "prepared prompt token count exceeds the target domain");
}

}  // namespace frontend_prompt_test
}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
