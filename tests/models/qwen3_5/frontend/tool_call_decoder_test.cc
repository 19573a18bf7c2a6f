/*
 * Drives the decoder that separates model output into plain text, which feed returns as it
 * arrives, and tool calls, which finish returns once the output has ended. Text that may still
 * turn out to be a call is held back; if it doesn't decode, finish returns it as content with an
 * error code, so no text is lost. The tests cover this holding, the typing of arguments by the
 * contract, the error codes, long input and independence from how the text is split. A decoder
 * serves one output: after finish, both methods throw.
 */
#include "models/qwen3_5/frontend/tool_call_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tool_call_markup.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using Error = ToolCallDecodeError;

// Has a parameter for each kind of typing the tests need; "any" is declared with an empty schema,
// so it accepts any value without a mismatch. The function ping declares no parameters, so any
// argument given to it counts as undeclared.
std::shared_ptr<const ToolCallOutputContract> weather_contract() {
  const std::vector<std::string> tools = {
      R"({"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{
          "city":{"type":"string"},"count":{"type":"integer"},"ratio":{"type":"number"},
          "flag":{"type":"boolean"},"tags":{"type":"array"},"note":{"type":["string","null"]},
          "any":{}}}}})",
      R"({"type":"function","function":{"name":"ping"}})",
  };
  return make_tool_call_output_contract(tools);
}

// Keeps the text returned during feeding apart from the final result. For output that holds no
// decoded call, streamed followed by result.content gives back the input.
struct Decoded {
  std::string streamed;
  ToolCallDecodeResult result;
};

// Runs one whole output through a new decoder. The limit is the longest accepted function name in
// bytes.
Decoded run(const std::vector<std::string>& pieces, std::shared_ptr<const ToolCallOutputContract> contract,
            std::uint32_t limit = 128) {
  ToolCallOutputDecoder decoder(std::move(contract), limit);
  Decoded out;
  for (const std::string& piece : pieces) out.streamed += decoder.feed(piece);
  out.result = decoder.finish();
  return out;
}

// Parameters go in directly before the closing function tag, so the text passed here supplies its
// own line breaks, as param does.
std::string call(const std::string& name, const std::string& parameters) {
  return "<tool_call>\n<function=" + name + ">\n" + parameters + "</function>\n</tool_call>";
}

std::string param(const std::string& name, const std::string& value) {
  return "<parameter=" + name + ">" + value + "</parameter>\n";
}

// Without a contract even well-formed markup is ordinary text, and whitespace at the end is not
// held either.
TEST(ToolCallDecoder, WithoutAContractEverythingPassesThrough) {
  const std::string text = "a <tool_call>\n<function=x>\n</function>\n</tool_call> ";
  const Decoded d = run({text}, nullptr);
  EXPECT_EQ(d.streamed, text);
  EXPECT_EQ(d.result.content, "");
  EXPECT_TRUE(d.result.calls.empty());
  EXPECT_FALSE(d.result.stats.attempted);
}

TEST(ToolCallDecoder, HoldsWhitespaceAndPartialMarkersUntilABytedecides) {
  ToolCallOutputDecoder decoder(weather_contract(), 128);
  // The space is held together with "<", because whitespace in front of a call is not part of the
  // answer text. The next bytes "b>" rule out a marker, and both are released.
  EXPECT_EQ(decoder.feed("word <"), "word");
  EXPECT_EQ(decoder.feed("b>"), " <b>");
  // The first "<" can't begin a marker, as another "<" follows it, so it is released with the
  // space. The second one still matches the start of a marker and stays held, until finish returns
  // it as content.
  EXPECT_EQ(decoder.feed(" <<tool"), " <");
  EXPECT_EQ(decoder.feed("_"), "");
  const ToolCallDecodeResult end = decoder.finish();
  EXPECT_EQ(end.content, "<tool_");
  EXPECT_EQ(end.error, Error::None);
  EXPECT_FALSE(end.stats.attempted);
}

TEST(ToolCallDecoder, ArgumentsAreTypedByTheContract) {
  struct Case {
    const char* name;
    std::string value;
    std::string arguments;
    // Expected statistics: values that were blank and left out of the arguments, and values that
    // don't fit the declared type.
    std::uint32_t empty;
    std::uint32_t mismatched;
  };
  // Valid JSON is written with its original spelling, so 42.0 stays 42.0. A number counts as an
  // integer by its value: 1.5e1 is 15 and fits, 1.25e1 is 12.5 and doesn't. A mismatch is counted
  // but doesn't reject the call; text that isn't JSON is quoted. For strings, the line break at
  // each end is removed but other spaces stay, and quotes in the value are kept as characters.
  const Case cases[] = {
      {"count", "\n42\n", R"({"count":42})", 0, 0},
      {"count", "\n42.0\n", R"({"count":42.0})", 0, 0},
      {"count", "1.5e1", R"({"count":1.5e1})", 0, 0},
      {"count", "1.25e1", R"({"count":1.25e1})", 0, 1},
      {"count", "\n4.5\n", R"({"count":4.5})", 0, 1},
      {"count", "-0.000", R"({"count":-0.000})", 0, 0},
      {"count", "12e-1", R"({"count":12e-1})", 0, 1},
      {"count", "5e300", R"({"count":5e300})", 0, 0},
      {"count", "\n  \n", "{}", 1, 0},
      {"count", "many", R"({"count":"many"})", 0, 1},
      {"count", std::string("3\0x", 3), R"({"count":"3\u0000x"})", 0, 1},
      {"any", std::string("[1]\0", 4), R"({"any":"[1]\u0000"})", 0, 0},
      {"count", "\"7\"", R"({"count":"7"})", 0, 1},
      {"ratio", "4.5", R"({"ratio":4.5})", 0, 0},
      {"city", "\n  Paris\n", R"({"city":"  Paris"})", 0, 0},
      {"city", "\r\n\r\n", R"({"city":""})", 0, 0},
      {"city", "\"quoted\"", R"({"city":"\"quoted\""})", 0, 0},
      {"flag", "TRUE", R"({"flag":true})", 0, 0},
      {"flag", " False ", R"({"flag":false})", 0, 0},
      {"flag", "yes", R"({"flag":"yes"})", 0, 1},
      {"flag", "null", R"({"flag":null})", 0, 1},
      {"tags", "[1, 2]", R"({"tags":[1, 2]})", 0, 0},
      {"tags", "{\"a\":1}", R"({"tags":{"a":1}})", 0, 1},
      {"note", "\nline one\nline two\n", R"({"note":"line one\nline two"})", 0, 0},
      {"any", " {\"k\": [true]} ", R"({"any":{"k": [true]}})", 0, 0},
      {"any", " plain text ", R"({"any":"plain text"})", 0, 0},
      {"undeclared", "5", R"({"undeclared":5})", 0, 1},
      {"undeclared", "x y", R"({"undeclared":"x y"})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + c.value);
    // The line break in front of the call must vanish: the checks below expect neither streamed
    // text nor content.
    const Decoded d = run({"\n" + call("get_weather", param(c.name, c.value))}, weather_contract());
    EXPECT_EQ(d.streamed, "");
    EXPECT_EQ(d.result.content, "");
    EXPECT_EQ(d.result.error, Error::None);
    ASSERT_EQ(d.result.calls.size(), 1u);
    EXPECT_EQ(d.result.calls[0].name, "get_weather");
    EXPECT_EQ(d.result.calls[0].arguments, c.arguments);
    EXPECT_TRUE(d.result.stats.attempted);
    EXPECT_EQ(d.result.stats.calls, 1u);
    EXPECT_EQ(d.result.stats.empty_values, c.empty);
    EXPECT_EQ(d.result.stats.mismatched_values, c.mismatched);
  }
}

TEST(ToolCallDecoder, UntypedSignaturesWriteValidJsonVerbatimAndQuoteTheRest) {
  // Two declarations of one name with different types leave the function declared but untyped.
  // There is no type to compare with, so no mismatch is counted, even for the undeclared "b".
  const std::vector<std::string> tools = {
      R"({"function":{"name":"f","parameters":{"properties":{"a":{"type":"string"}}}}})",
      R"({"function":{"name":"f","parameters":{"properties":{"a":{"type":"integer"}}}}})"};
  const Decoded d =
      run({call("f", param("a", " 12 ") + param("b", "two words"))}, make_tool_call_output_contract(tools));
  ASSERT_EQ(d.result.calls.size(), 1u);
  EXPECT_EQ(d.result.calls[0].arguments, R"({"a":12,"b":"two words"})");
  EXPECT_EQ(d.result.stats.mismatched_values, 0u);
}

TEST(ToolCallDecoder, SeveralCallsAndNestedParameterTags) {
  // The inner closing tag pairs with the inner opening tag, so the value runs to the outer closing
  // tag and keeps the inner tags as text.
  const std::string nested = "x<parameter=inner>y</parameter>z";
  // The space after "Sure." and the line break between the two calls are dropped, since they only
  // separate text and calls.
  const Decoded d = run({"Sure. ", call("ping", "") + "\n" + call("get_weather", param("any", nested))},
                        weather_contract());
  EXPECT_EQ(d.streamed, "Sure.");
  EXPECT_EQ(d.result.error, Error::None);
  ASSERT_EQ(d.result.calls.size(), 2u);
  EXPECT_EQ(d.result.calls[0].name, "ping");
  EXPECT_EQ(d.result.calls[0].arguments, "{}");
  EXPECT_EQ(d.result.calls[1].arguments, R"({"any":"x<parameter=inner>y</parameter>z"})");
  EXPECT_EQ(d.result.stats.calls, 2u);
}

TEST(ToolCallDecoder, MarkupThatDoesNotDecodeReturnsAsContentWithItsCode) {
  // One byte over the limit of 64 that the run below passes.
  const std::string name65(65, 'n');
  struct Case {
    const char* label;
    std::string held;
    Error error;
  };
  const Case cases[] = {
      {"no function", "<tool_call>\n</tool_call>", Error::Malformed},
      {"no close", "<tool_call>\n<function=ping>\n</function>\n", Error::Malformed},
      {"unclosed value", "<tool_call><function=ping><parameter=a>1</function></tool_call>", Error::Malformed},
      {"empty parameter name", call("ping", "<parameter=>1</parameter>"), Error::Malformed},
      {"stray text in function", call("ping", "oops"), Error::Malformed},
      {"duplicate", call("ping", param("a", "1") + param("a", "2")), Error::DuplicateParameter},
      {"dotted name", call("get.weather", ""), Error::InvalidFunctionName},
      {"empty name", call("", ""), Error::InvalidFunctionName},
      {"no name end", "<tool_call><function=ping", Error::InvalidFunctionName},
      {"long name", call(name65, ""), Error::InvalidFunctionName},
      {"undeclared", call("launch", ""), Error::UndeclaredFunction},
      {"trailing", call("ping", "") + " and more", Error::TrailingText},
      {"invalid utf-8", call("get_weather", param("city", "\xff\xfe")), Error::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // "Answer:" is streamed at once, while the whitespace after it is held with the markup and
    // comes back in front of it.
    const std::string text = "Answer: \n " + c.held;
    const Decoded d = run({text}, weather_contract(), 64);
    EXPECT_EQ(d.streamed + d.result.content, text);
    EXPECT_EQ(d.result.content, " \n " + c.held);
    EXPECT_EQ(d.result.error, c.error);
    // Decoding is all or nothing: in the "trailing" row a complete call comes before the stray
    // text, and still no call is returned or counted.
    EXPECT_TRUE(d.result.calls.empty());
    EXPECT_TRUE(d.result.stats.attempted);
    EXPECT_EQ(d.result.stats.calls, 0u);
  }
}

// Model output is outside input: a long answer of parameter tags must not
// make decoding quadratic (it runs on the scheduler thread).
TEST(ToolCallDecoder, LongMarkupDecodesInLinearTime) {
  // No time is measured; a quadratic scan over this many tags would show as a test that hardly
  // ends.
  constexpr int kTags = 200000;
  std::string open_only = "<parameter=a>";
  std::string nested = "<parameter=a>";
  std::string closes;
  std::string many;
  for (int i = 0; i < kTags; ++i) {
    open_only += "<parameter=b>";
    nested += "<parameter=b>x";
    closes += "</parameter>";
    many += param("p" + std::to_string(i), "1");
  }
  // Has 200001 opening tags and a single closing tag, so the outer value is never closed.
  const Decoded unclosed = run({call("ping", open_only + "</parameter>")}, weather_contract());
  EXPECT_EQ(unclosed.result.error, Error::Malformed);

  // Here the opening and closing tags balance, at 200001 each. The long run of spaces after the
  // value checks that blanks between parameters are skipped without repeated scanning.
  const Decoded deep = run({call("ping", nested + closes + "</parameter>" + std::string(kTags, ' '))},
                           weather_contract());
  EXPECT_EQ(deep.result.error, Error::None);
  ASSERT_EQ(deep.result.calls.size(), 1u);

  const Decoded wide = run({call("ping", many)}, weather_contract());
  EXPECT_EQ(wide.result.error, Error::None);
  ASSERT_EQ(wide.result.calls.size(), 1u);
  // The names p0, p1 and so on differ, so none is a duplicate, but ping declares none of them and
  // each value counts as mismatched.
  EXPECT_EQ(wide.result.stats.mismatched_values, static_cast<std::uint32_t>(kTags));
}

TEST(ToolCallDecoder, NameLimitIsInclusive) {
  const std::string name(64, 'a');
  // Declares both the 64-byte and the 65-byte name, so the failure for the longer one comes from
  // its length and not from a missing declaration.
  const std::vector<std::string> tools = {R"({"function":{"name":")" + name + R"("}})",
                                          R"({"function":{"name":")" + name + R"(a"}})"};
  const auto contract = make_tool_call_output_contract(tools);
  EXPECT_EQ(run({call(name, "")}, contract, 64).result.error, Error::None);
  EXPECT_EQ(run({call(name + "a", "")}, contract, 64).result.error, Error::InvalidFunctionName);
}

TEST(ToolCallDecoder, AnySplitOfTheFedTextGivesTheSameOutcome) {
  const std::vector<std::string> texts = {
      "Let me check. \n" + call("get_weather", param("city", "\nParis\n") + param("count", "3")) + "\n" +
          call("ping", "") + "\n",
      "a < b and <tool> then <tool_call",
      "text " + call("get_weather", param("flag", "maybe")) + " tail",
      "no markup at all \t\n",
  };
  // The fixed seed makes the splits repeat from run to run, so a failure can be reproduced.
  std::mt19937 random(1234);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Decoded whole = run({text}, weather_contract());
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::string> pieces;
      std::size_t at = 0;
      while (at < text.size()) {
        // Pieces of 1 to 7 bytes are shorter than the markers, so the cuts fall inside tags, names
        // and values. The minimum keeps the last piece within the text.
        const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + random() % 7);
        pieces.push_back(text.substr(at, n));
        at += n;
      }
      const Decoded split = run(pieces, weather_contract());
      ASSERT_EQ(split.streamed, whole.streamed);
      ASSERT_EQ(split.result.content, whole.result.content);
      ASSERT_EQ(split.result.error, whole.result.error);
      // Must hold before the loop, which uses the same index for both lists.
      ASSERT_EQ(split.result.calls.size(), whole.result.calls.size());
      for (std::size_t i = 0; i < whole.result.calls.size(); ++i) {
        ASSERT_EQ(split.result.calls[i].arguments, whole.result.calls[i].arguments);
      }
    }
  }
}

TEST(ToolCallDecoder, RefusesUseAfterFinish) {
  ToolCallOutputDecoder decoder(weather_contract(), 128);
  // Finishing without any input is valid and already ends the decoder's use.
  decoder.finish();
  EXPECT_THROW(
      {
        try {
          decoder.feed("x");
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "tool-call output decoder is already finished");
          // The inner handler checks the message and the outer macro the type; without the rethrow
          // the outer check would see no exception and fail.
          throw;
        }
      },
      std::logic_error);
  EXPECT_THROW(decoder.finish(), std::logic_error);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
