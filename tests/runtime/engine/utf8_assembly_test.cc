/*
 * Runs take_complete_text over byte strings and checks both the text it returns and the bytes it
 * leaves pending. Ill-formed bytes become replacement characters, while an unfinished but still
 * valid sequence at the end waits for more input.
 */
#include "runtime/engine/utf8_assembly.h"

#include <gtest/gtest.h>

namespace drelix::runtime {
namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8Assembly, MaximalIllFormedSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string pending;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"plain", "plain", ""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"a\xE2\x82", "a", "\xE2\x82"},
      {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},
      {"\xC0", r, ""},
      {"\xC1\xBF", r + r, ""},
      {"\x80x", r + "x", ""},
      {"\xF5\x80", r + r, ""},
      {"\xE0\x80", r + r, ""},
      {"\xE0\x9F\x80", r + r + r, ""},
      {"\xED\xA0\x80", r + r + r, ""},
      {"\xED\x9F\xBF", "\xED\x9F\xBF", ""},
      {"\xF0\x8F", r + r, ""},
      {"\xF4\x90\x80\x80", r + r + r + r, ""},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", ""},
      {"\xE2\x82x", r + "x", ""},
      {"\xF0\x9F\x98x\xE2", r + "x", "\xE2"},
  };
  for (const Case& c : cases) {
    // A copy, since the call removes from its argument what it has turned into text.
    std::string pending = c.bytes;
    EXPECT_EQ(take_complete_text(pending), c.text) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(pending, c.pending) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace drelix::runtime
