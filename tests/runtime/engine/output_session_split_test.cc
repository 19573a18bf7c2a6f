// Property: the output of a session depends only on the generated text, not
// on how it is split into tokens and rounds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "output_session_harness.h"
#include "text/utf8.h"

namespace drelix::testing {
namespace {

// Bounds both the pieces the vocabulary is built for and the cuts random_split makes; the two must
// agree for each cut to have an id.
constexpr std::size_t kMaxPiece = 8;

// The tool call case calls this function; a call to an undeclared one would come back as content.
const char* kWeatherTool =
    R"({"type":"function","function":{"name":"get","parameters":{"properties":{"x":{"type":"integer"}}}}})";

struct Case {
  const char* label;
  std::string text;
  SessionSetup setup;
};

// The order matters, since ReferenceOutcomesAreTheIntendedOnes pairs these cases with its expected
// rows by index.
std::vector<Case> cases() {
  std::vector<Case> out;
  {
    // "</thi ok" starts like the closing marker but must come out as reasoning. The blank text
    // after the real marker is dropped, and "END" stops the stream before " tail".
    Case c{"think split, content stop",
           "Let me think: \xC3\xA9</thi ok</think>\n\n Hello w\xC3\xB6rld END tail",
           {}};
    c.setup.thinking = true;
    c.setup.stop_strings = {{"END", OutputChannel::Content, false},
                            {"STOP", OutputChannel::Reasoning, false}};
    out.push_back(c);
  }
  {
    // "ha " begins like "halt" and has to be released once the space arrives. The stop then falls
    // inside reasoning, so "rest" is never reached.
    Case c{"reasoning stop", "abc ha halt xyz</think>rest", {}};
    c.setup.thinking = true;
    c.setup.stop_strings = {{"halt", OutputChannel::Reasoning, false},
                            {"rest", OutputChannel::Content, false}};
    out.push_back(c);
  }
  {
    // The literal is broken up because the letters b to e are hex digits and would otherwise be
    // read as part of the escape before them.
    Case c{"ill-formed UTF-8",
           "a\xC0"
           "b\xE2\x82\xAC"
           "c\xE0\x80"
           "d\xED\xA0\x80"
           "e\xF0\x9F\x98",
           {}};
    out.push_back(c);
  }
  {
    Case c{"stop kept in output", "<b>bold</b> rest </b>", {}};
    c.setup.stop_strings = {{"</b>", OutputChannel::Content, true}, {"never", OutputChannel::Content, false}};
    out.push_back(c);
  }
  {
    Case c{
        "tool call after thinking",
        "plan</think>\n\nCalling. <tool_call>\n<function=get>\n<parameter=x>\n5\n</parameter>\n</function>\n"
        "</tool_call>\n",
        {}};
    c.setup.thinking = true;
    c.setup.tools = {kWeatherTool};
    out.push_back(c);
  }
  {
    // In "aaababab" the stop "aababab" starts at the second a, so a matcher that started over
    // after the third a would miss it. The text ends there, before "abcabd".
    Case c{"self-overlapping stops", "aaab aabaab aaababab abcabd", {}};
    c.setup.stop_strings = {{"abcabd", OutputChannel::Content, false},
                            {"aababab", OutputChannel::Content, true}};
    out.push_back(c);
  }
  {
    // The second "</think>" is ordinary content, and "tays" cannot match because it is declared
    // for reasoning.
    Case c{"leading space after think", "r</think>  \n \t content</think> stays", {}};
    c.setup.thinking = true;
    c.setup.stop_strings = {{"tays", OutputChannel::Reasoning, false}};
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> all_texts() {
  std::vector<std::string> texts;
  for (const Case& c : cases()) texts.push_back(c.text);
  return texts;
}

struct Split {
  std::vector<std::vector<TokenId>> rounds;
  std::vector<std::size_t> token_starts;  // byte offset of each token, in order
};

// Cuts at byte offsets, so a character or a marker may be divided. The generator is taken by
// reference, so successive trials get different splits.
Split random_split(const PieceTokenizer& vocabulary, const std::string& text, std::mt19937& random) {
  Split split;
  std::vector<TokenId> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    // Yields 1 to 8 bytes, clipped to what remains: with 10 bytes and draws of 8 and 5 the pieces
    // are 8 and 2 bytes.
    const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + random() % kMaxPiece);
    split.token_starts.push_back(at);
    tokens.push_back(vocabulary.id(text.substr(at, n)));
    at += n;
  }
  // Rounds hold 1 to 4 tokens and are never empty, because a session refuses an empty round.
  for (std::size_t i = 0; i < tokens.size();) {
    const std::size_t n = std::min<std::size_t>(tokens.size() - i, 1 + random() % 4);
    split.rounds.emplace_back(tokens.begin() + i, tokens.begin() + i + n);
    i += n;
  }
  return split;
}

TEST(OutputSessionSplits, EverySplitGivesTheSameOutput) {
  const PieceTokenizer vocabulary(all_texts(), kMaxPiece);
  // A fixed seed makes a failing split repeatable.
  std::mt19937 random(20261216);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    // One token per byte fixes where the stream ends, in bytes.
    std::vector<std::vector<TokenId>> bytes;
    for (const char ch : c.text) bytes.push_back({vocabulary.id(std::string(1, ch))});
    OutputSession byte_session = make_session(vocabulary, c.setup);
    const StreamOutcome reference = run_rounds(byte_session, bytes);
    const bool stopped = reference.finish == 3 || reference.finish == 4;
    // For a stopped stream the accepted count is a byte offset that includes the end of the stop:
    // "abc ha halt" ends at 11. Otherwise the whole text is consumed.
    const std::size_t end_bytes = stopped ? reference.accepted : c.text.size();

    OutputSession whole_session = make_session(vocabulary, c.setup);
    const StreamOutcome whole = run_rounds(whole_session, {{vocabulary.id(c.text)}});
    EXPECT_EQ(whole.reasoning, reference.reasoning);
    EXPECT_EQ(whole.content, reference.content);
    EXPECT_EQ(whole.finish, reference.finish);

    for (int trial = 0; trial < 150; ++trial) {
      const Split split = random_split(vocabulary, c.text, random);
      OutputSession session = make_session(vocabulary, c.setup);
      const StreamOutcome got = run_rounds(session, split.rounds);
      ASSERT_EQ(got.reasoning, reference.reasoning);
      ASSERT_EQ(got.content, reference.content);
      ASSERT_EQ(got.finish, reference.finish);
      ASSERT_EQ(got.matched_stop, reference.matched_stop);
      ASSERT_EQ(got.tool_calls.size(), reference.tool_calls.size());
      ASSERT_EQ(got.parse.stats.calls, reference.parse.stats.calls);
      // The accepted tokens are exactly those that start before the end.
      std::size_t expected_accepted = 0;
      // A token that starts at byte 7 with "halt xyz" counts in full although it runs past the end
      // at 11; one that starts at 11 does not count.
      for (const std::size_t start : split.token_starts) expected_accepted += start < end_bytes ? 1 : 0;
      ASSERT_EQ(got.accepted, expected_accepted);
      // Each piece must decode by itself, so a character divided between tokens may not be spread
      // over two pieces.
      for (const std::string& piece : got.pieces) ASSERT_NO_THROW(text::decode_utf8(piece, "piece"));
    }
  }
}

// The property test only compares sessions with each other, so an error common to all splits would
// pass there. These literals fix the actual results.
TEST(OutputSessionSplits, ReferenceOutcomesAreTheIntendedOnes) {
  const PieceTokenizer vocabulary(all_texts(), kMaxPiece);
  struct Expected {
    std::string reasoning;
    std::string content;
    std::uint8_t finish;
    std::optional<std::string> matched;
    std::size_t calls;
  };
  // One row for each entry of cases(), in the same order; the loop runs over cases(), so a case
  // added there needs a row here. In the ill-formed row C0 gives one replacement character, E0 80
  // two, ED A0 80 three, and the cut-off F0 9F 98 one.
  const Expected expected[] = {
      {"Let me think: \xC3\xA9</thi ok", "Hello w\xC3\xB6rld ", 4, "END", 0},
      {"abc ha ", "", 4, "halt", 0},
      {"",
       "a\xEF\xBF\xBD"
       "b\xE2\x82\xAC"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "e\xEF\xBF\xBD",
       5, std::nullopt, 0},
      {"", "<b>bold</b>", 4, "</b>", 0},
      {"plan", "Calling.", 5, std::nullopt, 1},
      {"", "aaab aabaab aaababab", 4, "aababab", 0},
      {"r", "content</think> stays", 5, std::nullopt, 0},
  };
  const std::vector<Case> all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].label);
    OutputSession session = make_session(vocabulary, all[i].setup);
    const StreamOutcome got = run_rounds(session, {{vocabulary.id(all[i].text)}});
    EXPECT_EQ(got.reasoning, expected[i].reasoning);
    EXPECT_EQ(got.content, expected[i].content);
    EXPECT_EQ(got.finish, expected[i].finish);
    EXPECT_EQ(got.matched_stop, expected[i].matched);
    EXPECT_EQ(got.tool_calls.size(), expected[i].calls);
  }
}

}  // namespace
}  // namespace drelix::testing
