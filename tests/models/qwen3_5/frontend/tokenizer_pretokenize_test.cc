#include <gtest/gtest.h>

#include "models/qwen3_5/frontend/tokenizer.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

std::vector<std::string> cut(std::string_view text) {
  std::vector<std::string> pieces;
  std::uint64_t start = 0;
  while (start < text.size()) {
    const std::uint64_t end = Tokenizer::pretokenize(text, start);
    EXPECT_GT(end, start);
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

using Pieces = std::vector<std::string>;

TEST(TokenizerPretokenize, CutsLikeTheSplitPattern) {
  const struct {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'm", {"I", "'m"}},
      {"don't", {"don", "'t"}},
      {"HE'LL", {"HE", "'LL"}},
      {"we'Ve it'D", {"we", "'Ve", " it", "'D"}},
      {"'hello", {"'hello"}},
      {"x  y", {"x", " ", " y"}},
      {"end  ", {"end", "  "}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"  \n  x", {"  \n", " ", " x"}},
      {"2024", {"2", "0", "2", "4"}},
      {" 5", {" ", "5"}},
      {"hello!!\n\n", {"hello", "!!\n\n"}},
      {" !!x", {" !!", "x"}},
      {"\tword", {"\tword"}},
      {"\nword", {"\n", "word"}},
      {"e\xCC\x81t\xC3\xA9", {"e\xCC\x81t\xC3\xA9"}},          // letter with combining mark
      {"\xCC\x81" "abc", {"\xCC\x81" "abc"}},                  // a mark begins a letter run
      {"a\xC2\x85" "b", {"a", "\xC2\x85" "b"}},                // U+0085 is not whitespace
      {"a\xE2\x80\x8B" "b", {"a", "\xE2\x80\x8B" "b"}},        // U+200B is not whitespace
      {"a\xEF\xBB\xBF" "b", {"a", "\xEF\xBB\xBF" "b"}},        // U+FEFF is not whitespace
      {"a\x1F" "b", {"a", "\x1F" "b"}},                        // U+001F is not whitespace
      {"a \xC2\x85\xC2\x85", {"a", " \xC2\x85\xC2\x85"}},      // ... but punctuation
      {"x\xC2\xA0\xC2\xA0y", {"x", "\xC2\xA0", "\xC2\xA0y"}},  // U+00A0 is whitespace
      // Contractions fold ASCII case only: the reference folds U+017F (long
      // s) to s and would cut after it.
      {"'\xC5\xBF" "a", {"'\xC5\xBF" "a"}},
      {"'S", {"'S"}},
      {"12ab", {"1", "2", "ab"}},
      {"a1", {"a", "1"}},
      {"\r\n\r\n", {"\r\n\r\n"}},
      {"a  \r\n b", {"a", "  \r\n", " b"}},
      {"x ...\r\n\r\ny", {"x", " ...\r\n\r\n", "y"}},
      {"$$(x)", {"$$(", "x", ")"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE3\x80\x82"}},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ok", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", " ok"}},
      {"a \t b", {"a", " \t", " b"}},
      {" ", {" "}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
