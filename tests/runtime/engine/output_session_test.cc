/*
 * Steps an OutputSession through preview, commit and termination, checking text, counts and errors
 * along the way. A preview takes a round of tokens and reports how many are accepted and whether
 * the stream ends; the commit after it hands out the text, less what must wait for later tokens.
 * Finish reason 3 comes from a stop token and 4 from a stop string, while 1, 2 and 5 are passed in
 * by the caller. The tests draw their tokens from one shared vocabulary.
 */
#include "runtime/engine/output_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_session_harness.h"

namespace drelix::testing {
namespace {
namespace output_session_test {

// Matches the message exactly but the type loosely: a class derived from E is accepted too, so
// std::logic_error would also let std::invalid_argument through if the text agreed.
template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
  }
}

// Vocabulary of the edge cases: the pieces are tokens as they stand.
const PieceTokenizer& vocabulary() {
  // Built on first use and shared by the tests. Several pieces are halves, such as "</thi" and
  // "nk>", "xE" and "ND y", or the bytes of one character, so that a match has to span tokens. The
  // last list holds the special tokens.
  static const PieceTokenizer v({"abc",
                                 "</think>",
                                 "\n\n",
                                 "Hello",
                                 "</thi",
                                 "nk>",
                                 "xE",
                                 "ND y",
                                 "xyz",
                                 "stop",
                                 "op",
                                 "\xE2\x82",
                                 "\xAC",
                                 "\xC0",
                                 "think",
                                 " more",
                                 "\n</think>\n\n",
                                 "answer",
                                 kControlSuffixText,
                                 "<tool_call>",
                                 "\n<function=f>",
                                 "\n</function>\n</tool_call>",
                                 "Hi "},
                                0, {"<|im_end|>", "<|special|>"});
  return v;
}

TokenId id(const std::string& piece) { return vocabulary().id(piece); }
std::vector<TokenId> ids(const std::vector<std::string>& pieces) { return vocabulary().ids(pieces); }

// The whole suffix text is a single token here, which is why the tests below count one control
// token.
ControlSuffix control_suffix() {
  static const ControlSuffix suffix =
      std::make_shared<const std::vector<TokenId>>(vocabulary().ids({kControlSuffixText}));
  return suffix;
}

TEST(OutputSession, ThinkMarkerIsHeldAcrossRoundsAndFlushedAtTheEnd) {
  SessionSetup setup;
  setup.thinking = true;
  {
    OutputSession s = make_session(vocabulary(), setup);
    // "</thi" may be the start of the closing marker, so it is held after the first round. "nk>"
    // completes it, and both the marker and the blank lines after it vanish from the output.
    StreamOutcome got = run_rounds(s, {ids({"abc", "</thi"}), ids({"nk>", "\n\n", "Hello"})});
    EXPECT_EQ(got.reasoning, "abc");
    EXPECT_EQ(got.content, "Hello");
  }
  {
    OutputSession s = make_session(vocabulary(), setup);
    s.preview_round(ids({"abc", "</thi"}), 100, 1);
    const RoundOutput first = s.commit();
    ASSERT_EQ(first.count, 1u);
    EXPECT_EQ(first.pieces[0].text, "abc");
    // No more tokens can complete the marker now, so the held bytes turn out to be reasoning text.
    s.terminate_between_rounds(2);
    const RoundOutput last = s.commit();
    ASSERT_EQ(last.count, 1u);
    EXPECT_EQ(last.pieces[0].channel, OutputChannel::Reasoning);
    EXPECT_EQ(last.pieces[0].text, "</thi");
  }
}

// "END" is completed by the second token, so two tokens are accepted and "abc" is ignored. The "
// y" behind the stop is dropped in both cases; the include flag decides only whether "END" itself
// stays.
TEST(OutputSession, StopStringsEndTheRoundAtTheCompletingToken) {
  struct Case {
    bool include;
    std::string content;
  };
  for (const Case& c : {Case{false, "x"}, Case{true, "xEND"}}) {
    SessionSetup setup;
    setup.stop_strings = {{"END", OutputChannel::Content, c.include}};
    OutputSession s = make_session(vocabulary(), setup);
    const RoundPreview p = s.preview_round(ids({"xE", "ND y", "abc"}), 100, 1);
    EXPECT_EQ(p.accepted_tokens, 2u);
    EXPECT_EQ(p.finish_reason, 4);
    StreamOutcome got;
    collect(s.commit(), got);
    EXPECT_EQ(got.content, c.content);
    EXPECT_EQ(s.matched_stop(), "END");
    expect_error<std::logic_error>([&] { s.preview_round(ids({"abc"}), 100, 1); },
                                   "output session is already terminal");
  }
}

TEST(OutputSession, EarliestStopStartWinsThenEarliestDeclaration) {
  struct Case {
    std::vector<StopString> stops;
    std::string matched;
    std::string content;
  };
  // The text is "abcxyz". In the first row "xyz" completes both stops, and "bcx" wins because it
  // starts at 1 and "yz" at 4. In the second, "abc" is complete before the token that "abcx" still
  // needs. In the third both stops start at 0 within one token, so the one declared first wins.
  const Case cases[] = {
      {{{"yz", OutputChannel::Content, false}, {"bcx", OutputChannel::Content, false}}, "bcx", "a"},
      {{{"abcx", OutputChannel::Content, false}, {"abc", OutputChannel::Content, false}}, "abc", ""},
      {{{"abc", OutputChannel::Content, false}, {"ab", OutputChannel::Content, false}}, "abc", ""},
  };
  for (const Case& c : cases) {
    SessionSetup setup;
    setup.stop_strings = c.stops;
    OutputSession s = make_session(vocabulary(), setup);
    // "abc" then "xyz": the first stop completing wins within a token.
    const RoundPreview p = s.preview_round(ids({"abc", "xyz"}), 100, 1);
    StreamOutcome got;
    collect(s.commit(), got);
    EXPECT_EQ(s.matched_stop(), c.matched);
    EXPECT_EQ(got.content, c.content);
    EXPECT_EQ(p.finish_reason, 4);
  }
}

// The stop token itself counts as accepted, hence 2, even when its text is dropped. matched_stop
// stays empty because it reports stop strings, not tokens.
TEST(OutputSession, StopTokensEndTheRoundAndDropOrKeepTheirText) {
  struct Case {
    std::string stop;
    bool keep;
    std::string content;
  };
  const Case cases[] = {
      {"<|im_end|>", false, "Hi "},
      {"stop", false, "Hi "},
      {"stop", true, "Hi stop"},
  };
  for (const Case& c : cases) {
    SessionSetup setup;
    setup.stop_token_ids = {id(c.stop)};
    setup.keep_stop_token_text = c.keep;
    OutputSession s = make_session(vocabulary(), setup);
    const RoundPreview p = s.preview_round(ids({"Hi ", c.stop, "abc"}), 100, 1);
    EXPECT_EQ(p.accepted_tokens, 2u);
    EXPECT_EQ(p.finish_reason, 3);
    StreamOutcome got;
    collect(s.commit(), got);
    EXPECT_EQ(got.content, c.content);
    EXPECT_EQ(s.matched_stop(), std::nullopt);
  }
}

TEST(OutputSession, SpecialTokensKeepTheirTextOnlyWhenAsked) {
  for (const bool keep : {false, true}) {
    SessionSetup setup;
    setup.decode.keep_special_tokens = keep;
    OutputSession s = make_session(vocabulary(), setup);
    StreamOutcome got = run_rounds(s, {ids({"Hi ", "<|special|>", "abc"})});
    EXPECT_EQ(got.content, keep ? "Hi <|special|>abc" : "Hi abc");
  }
}

TEST(OutputSession, IncompleteCharactersWaitAndBecomeOneReplacement) {
  OutputSession s = make_session(vocabulary(), {});
  s.preview_round(ids({"abc", "\xE2\x82"}), 100, 1);
  StreamOutcome got;
  collect(s.commit(), got);
  EXPECT_EQ(got.content, "abc");
  // The held E2 82 is completed by AC. C0 can never begin a character and is replaced at once,
  // while the new E2 82 has to wait.
  s.preview_round(ids({"\xAC", "\xC0", "\xE2\x82"}), 100, 1);
  collect(s.commit(), got);
  EXPECT_EQ(got.content, "abc\xE2\x82\xAC\xEF\xBF\xBD");
  // The two waiting bytes become one replacement character, not two.
  s.terminate_between_rounds(1);
  collect(s.commit(), got);
  EXPECT_EQ(got.content, "abc\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The budget of 5 is used up as 2 + 3 tokens. The session then takes no model output until the
// control suffix has been previewed and committed, after which the budget no longer limits
// anything.
TEST(OutputSession, ThinkingBudgetLicensesTokensAndRequiresTheControlSuffix) {
  SessionSetup setup;
  setup.thinking = true;
  setup.budget = 5;
  OutputSession s = make_session(vocabulary(), setup, control_suffix());
  // The caller asks for 8 and gets the smaller of that and the remaining budget.
  EXPECT_EQ(s.licensed_model_tokens(8), 5u);
  EXPECT_EQ(s.preview_round(ids({"think", " more"}), 100, 1).control_pending, 0);
  s.commit();
  EXPECT_EQ(s.licensed_model_tokens(8), 3u);
  const RoundPreview full = s.preview_round(ids({" more", " more", " more"}), 100, 1);
  EXPECT_EQ(full.control_pending, 1);
  // Using up the budget does not finish the stream; it only makes the control suffix due.
  EXPECT_EQ(full.finish_reason, 0);
  s.commit();
  EXPECT_EQ(s.licensed_model_tokens(8), 0u);
  EXPECT_EQ(s.pending_control_span().size(), 1u);
  expect_error<std::logic_error>([&] { s.preview_round(ids({"abc"}), 100, 1); },
                                 "model output cannot advance while thinking control is pending");
  // Neither a wrong span nor too small an output budget leaves a preview behind, so the correct
  // call below still succeeds.
  expect_error<std::invalid_argument>([&] { s.preview_thinking_control(ids({"abc"}), 100); },
                                      "thinking control preview requires the exact pending span");
  expect_error<std::invalid_argument>([&] { s.preview_thinking_control(*control_suffix(), 0); },
                                      "thinking control span exceeds the remaining output budget");
  const RoundPreview control = s.preview_thinking_control(*control_suffix(), 100);
  EXPECT_EQ(control.accepted_tokens, 1u);
  // Counts the tokens up to and including the one that closes thinking.
  EXPECT_EQ(control.thinking_end, 1u);
  StreamOutcome got;
  collect(s.commit(), got);
  // Holds only the suffix because the two earlier commits were not collected. The marker and the
  // blank lines after it are left out.
  EXPECT_EQ(
      got.reasoning,
      "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
      "directly now.\n");
  EXPECT_EQ(got.content, "");
  EXPECT_EQ(s.licensed_model_tokens(8), 8u);
  EXPECT_TRUE(s.pending_control_span().empty());
  s.preview_round(ids({"answer"}), 100, 1);
  collect(s.commit(), got);
  EXPECT_EQ(got.content, "answer");
  const ThinkingSummary summary = s.thinking_summary();
  EXPECT_EQ(summary.budget, 5u);
  EXPECT_EQ(summary.model_thinking_tokens, 5u);
  EXPECT_EQ(summary.control_tokens, 1u);
  EXPECT_TRUE(summary.control_applied);
  // Five model tokens plus one control token.
  EXPECT_EQ(s.reasoning_tokens(), 6u);
}

// The token that closes thinking still counts against the budget, so 2 of 3 are used and "answer"
// is not counted. Although the round is as long as the budget, no control suffix becomes due.
TEST(OutputSession, ModelThatClosesThinkingItselfIsNoLongerBudgeted) {
  SessionSetup setup;
  setup.thinking = true;
  setup.budget = 3;
  OutputSession s = make_session(vocabulary(), setup, control_suffix());
  const RoundPreview p = s.preview_round(ids({"think", "\n</think>\n\n", "answer"}), 100, 1);
  EXPECT_EQ(p.thinking_end, 2u);
  EXPECT_EQ(p.control_pending, 0);
  s.commit();
  EXPECT_EQ(s.licensed_model_tokens(50), 50u);
  EXPECT_EQ(s.thinking_summary().model_thinking_tokens, 2u);
  expect_error<std::logic_error>(
      [&] {
        OutputSession over = make_session(vocabulary(), setup, control_suffix());
        // Four thinking tokens against a budget of 3 are refused outright and not cut short, so a
        // caller must respect licensed_model_tokens.
        over.preview_round(ids({"think", "think", "think", "think"}), 100, 1);
      },
      "model output exceeded the licensed thinking budget");
}

// The bound is 100 budget tokens, 30 suffix tokens and one more, so 131 fits and 120 does not. A
// capacity of 100 passes because the output ends no later than the budget does, leaving nothing
// that must follow it. With thinking off the budget plays no part.
TEST(OutputSession, EffectiveCapacityMustHoldTheControlSuffixAndOneToken) {
  SessionSetup setup;
  setup.thinking = true;
  setup.budget = 100;
  // Only the length matters in this test; the tokens do not spell a closing marker.
  const auto thirty = std::make_shared<const std::vector<TokenId>>(30, id("abc"));
  OutputSession s = make_session(vocabulary(), setup, thirty);
  expect_error<std::invalid_argument>(
      [&] { s.check_effective_capacity(120); },
      "effective output capacity after the thinking budget must fit the complete control suffix and one "
      "post-close model token");
  EXPECT_NO_THROW(s.check_effective_capacity(131));
  EXPECT_NO_THROW(s.check_effective_capacity(100));
  setup.thinking = false;
  EXPECT_NO_THROW(make_session(vocabulary(), setup, thirty).check_effective_capacity(120));
}

// Two tokens against a budget of 2 are all accepted, and the reason given by the caller comes back
// as the finish reason. A round longer than the budget is an error, not a truncation.
TEST(OutputSession, OutputLimitEndsTheRoundThatUsesTheBudget) {
  for (const std::uint8_t reason : {1, 2}) {
    OutputSession s = make_session(vocabulary(), {});
    const RoundPreview p = s.preview_round(ids({"abc", "xyz"}), 2, reason);
    EXPECT_EQ(p.accepted_tokens, 2u);
    EXPECT_EQ(p.finish_reason, reason);
  }
  OutputSession s = make_session(vocabulary(), {});
  expect_error<std::invalid_argument>(
      [&] {
        s.preview_round(ids({"abc", "xyz"}), 1, 1);
      },
      "generated-token round exceeds the remaining budget");
}

TEST(OutputSession, CallerErrorsAndBrokenInvariantsInOrder) {
  // On a default-constructed session preview_round and check_effective_capacity throw, while the
  // queries return neutral values; licensed_model_tokens hands back the number it was asked for.
  OutputSession empty;
  expect_error<std::logic_error>([&] { empty.preview_round(ids({"abc"}), 1, 1); }, "output session is empty");
  expect_error<std::logic_error>([&] { empty.check_effective_capacity(5); }, "output session is empty");
  EXPECT_EQ(empty.licensed_model_tokens(7), 7u);
  EXPECT_TRUE(empty.pending_control_span().empty());
  EXPECT_EQ(empty.matched_stop(), std::nullopt);
  EXPECT_TRUE(empty.take_tool_calls().empty());
  EXPECT_EQ(empty.reasoning_tokens(), 0u);

  OutputSession s = make_session(vocabulary(), {});
  expect_error<std::invalid_argument>([&] { s.preview_round({}, 10, 1); },
                                      "cannot preview an empty generated-token round");
  // A limit reason of 3 would be confused with a stop token.
  expect_error<std::invalid_argument>([&] { s.preview_round(ids({"abc"}), 10, 3); },
                                      "generated-token budget has an invalid limit reason");
  // 0 means not finished, and 3 and 4 belong to stop tokens and stop strings. Other tests here
  // terminate with 1, 2 and 5.
  for (const std::uint8_t reason : {0, 3, 4}) {
    expect_error<std::invalid_argument>([&] { s.terminate_between_rounds(reason); },
                                        "invalid between-round terminal decoder reason");
  }
  expect_error<std::invalid_argument>(
      [&] {
        SessionSetup setup;
        // Refused at construction although thinking is off in this setup.
        setup.budget = 0;
        make_session(vocabulary(), setup);
      },
      "thinking budget must be positive");
  // Preview and commit must alternate: a second preview before the commit throws, and so does a
  // second commit.
  s.preview_round(ids({"abc"}), 10, 1);
  expect_error<std::logic_error>([&] { s.preview_round(ids({"abc"}), 10, 1); },
                                 "output session already has a preview");
  s.commit();
  expect_error<std::logic_error>([&] { s.commit(); }, "output session has no preview to commit");
  expect_error<std::out_of_range>(
      [&] {
        const std::vector<TokenId> bad = {999999};
        s.preview_round(bad, 10, 1);
      },
      "Tokenizer::decode token id 999999 is outside loaded vocabulary");
  // A failed preview leaves the committed state as it was.
  EXPECT_EQ(s.preview_round(ids({"xyz"}), 10, 1).accepted_tokens, 1u);
}

TEST(OutputSession, BetweenRoundTerminationFlushesAndFinishesToolCalls) {
  SessionSetup setup;
  setup.tools = {R"({"function":{"name":"f"}})"};
  // Makes "abc" a possible beginning of a stop, so it is held back until the next token or the
  // end.
  setup.stop_strings = {{"abcd", OutputChannel::Content, false}};
  {
    OutputSession s = make_session(vocabulary(), setup);
    s.preview_round(ids({"Hi ", "abc"}), 100, 1);
    StreamOutcome got;
    collect(s.commit(), got);
    // The space after "Hi" is held as well, since with tools declared blank text before a tool
    // call is dropped. Termination shows that no call follows, so both the space and "abc" come
    // out.
    EXPECT_EQ(got.content, "Hi");
    EXPECT_EQ(s.terminate_between_rounds(5).finish_reason, 5);
    collect(s.commit(), got);
    EXPECT_EQ(got.content, "Hi abc");
  }
  {
    OutputSession s = make_session(vocabulary(), setup);
    // The call is complete within this round, so its markup never reaches content.
    s.preview_round(ids({"Hi ", "<tool_call>", "\n<function=f>", "\n</function>\n</tool_call>"}), 100, 1);
    StreamOutcome got;
    collect(s.commit(), got);
    EXPECT_EQ(got.content, "Hi");
    s.terminate_between_rounds(5);
    collect(s.commit(), got);
    EXPECT_EQ(got.content, "Hi");
    const auto calls = s.take_tool_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "f");
    // A call without parameters yields an empty JSON object, not an empty string.
    EXPECT_EQ(calls[0].arguments, "{}");
    EXPECT_TRUE(s.tool_call_parse().stats.attempted);
  }
  {
    // Raw output passes markup through and keeps everything in content.
    setup.decode.raw_output = true;
    // Thinking is on, yet raw output neither splits at the marker nor reads the markup as a call.
    setup.thinking = true;
    OutputSession s = make_session(vocabulary(), setup);
    StreamOutcome got = run_rounds(s, {ids({"abc", "</think>", "<tool_call>", "\n<function=f>"})});
    EXPECT_EQ(got.content, "abc</think><tool_call>\n<function=f>");
    EXPECT_TRUE(got.tool_calls.empty());
  }
}

// Only "g" is declared while the markup names "f". The withheld text therefore returns as content,
// including the space before the tag, but without the text of the stop token.
TEST(OutputSession, UndecodableToolMarkupComesBackAsContentOnTheFinalCommit) {
  SessionSetup setup;
  setup.tools = {R"({"function":{"name":"g"}})"};
  setup.stop_token_ids = {id("<|im_end|>")};
  OutputSession s = make_session(vocabulary(), setup);
  // The stop token makes this the last round, so one commit settles the pending markup and no
  // separate termination is needed.
  s.preview_round(ids({"Hi ", "<tool_call>", "\n<function=f>", "<|im_end|>"}), 100, 1);
  StreamOutcome got;
  collect(s.commit(), got);
  EXPECT_EQ(got.content, "Hi <tool_call>\n<function=f>");
  EXPECT_EQ(s.tool_call_parse().error, models::qwen3_5::frontend::ToolCallDecodeError::UndeclaredFunction);
}

}  // namespace output_session_test
}  // namespace
}  // namespace drelix::testing
