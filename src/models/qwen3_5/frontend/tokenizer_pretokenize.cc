// The pre-tokenizer scanner: a hand-written, leftmost-first matcher of the Qwen
// split pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}|
//    ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// over UTF-8 code points, with the character classes of the text helpers.

#include <array>
#include <cctype>
#include <string_view>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "text/utf8.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

enum class CharClass : unsigned char { kLetter, kMark, kNumber, kSpace, kOther };

// The order of the tests decides when a code point fits several classes: whitespace wins, and
// kOther is what remains.
CharClass classify_slow(std::uint32_t cp) {
  if (text::is_unicode_whitespace(cp)) return CharClass::kSpace;
  if (text::is_unicode_letter(cp)) return CharClass::kLetter;
  if (text::is_unicode_mark(cp)) return CharClass::kMark;
  if (text::is_unicode_number(cp)) return CharClass::kNumber;
  return CharClass::kOther;
}

const std::array<CharClass, 128>& ascii_classes() {
  // Built on first use; initialisation of a function-local static is thread-safe, and scanners can
  // keep a reference to the table.
  static const std::array<CharClass, 128> table = [] {
    std::array<CharClass, 128> classes{};
    for (std::uint32_t c = 0; c < 128; ++c) classes[c] = classify_slow(c);
    return classes;
  }();
  return table;
}

struct Char {
  std::uint32_t cp;
  std::uint64_t length;
  CharClass cls;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text), ascii_(ascii_classes()) {}

  // The offset must be below the text size and at the first byte of a code point. ASCII takes the
  // table and skips the decoder.
  Char at(std::uint64_t offset) const {
    const auto byte = static_cast<unsigned char>(text_[offset]);
    if (byte < 0x80) return Char{byte, 1, ascii_[byte]};
    const text::Utf8Codepoint decoded =
        text::decode_utf8_codepoint_at(text_, offset, "Tokenizer::encode input");
    return Char{decoded.codepoint, decoded.length, classify_slow(decoded.codepoint)};
  }

  // End of the run of code points satisfying keep, starting at offset.
  template <typename Keep>
  std::uint64_t run(std::uint64_t offset, Keep keep) const {
    while (offset < text_.size()) {
      const Char c = at(offset);
      if (!keep(c)) break;
      offset += c.length;
    }
    return offset;
  }

  std::uint64_t size() const { return text_.size(); }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  const std::array<CharClass, 128>& ascii_;
};

bool is_letter_or_mark(const Char& c) { return c.cls == CharClass::kLetter || c.cls == CharClass::kMark; }
bool is_line_break(const Char& c) { return c.cp == '\r' || c.cp == '\n'; }

// Rule 1: an apostrophe followed by a contraction suffix (ASCII case folding).
std::uint64_t match_contraction(std::string_view text, std::uint64_t next) {
  static constexpr std::string_view kSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
  for (const std::string_view suffix : kSuffixes) {
    // Here next is at most text.size(), so the subtraction cannot wrap.
    if (text.size() - next < suffix.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < suffix.size() && equal; ++i) {
      const auto have = static_cast<unsigned char>(text[next + i]);
      equal = std::tolower(have) == std::tolower(static_cast<unsigned char>(suffix[i]));
    }
    if (equal) return next + suffix.size();
  }
  // Zero can mean "no match" because a real end is at least 2: the apostrophe plus one letter.
  return 0;
}

}  // namespace

// Returns the end of the one piece that begins at start, which must lie inside the text. The
// branches follow the order of the pattern's alternatives, and the result is past start, so a
// caller looping over pieces advances.
std::uint64_t Tokenizer::pretokenize(std::string_view text, std::uint64_t start) {
  const Scanner scanner(text);
  const Char c0 = scanner.at(start);
  const std::uint64_t next = start + c0.length;
  const bool has_c1 = next < scanner.size();
  const Char c1 = has_c1 ? scanner.at(next) : Char{0, 0, CharClass::kOther};

  // Comes before the letter rule, so "'sun" yields "'s" first. Without a suffix, as in "'hello",
  // the apostrophe becomes the prefix of the word below.
  if (c0.cp == '\'') {
    if (const std::uint64_t end = match_contraction(text, next)) return end;
  }
  if (is_letter_or_mark(c0)) return scanner.run(next, is_letter_or_mark);
  // One leading character that is neither a line break nor a number joins the word: " world" is a
  // single piece of 6 bytes.
  if (!is_line_break(c0) && c0.cls != CharClass::kNumber && has_c1 && is_letter_or_mark(c1)) {
    return scanner.run(next + c1.length, is_letter_or_mark);
  }
  // Numbers are never grouped: "123" gives three pieces.
  if (c0.cls == CharClass::kNumber) return next;

  std::uint64_t other_start = 0;
  bool punctuation = false;
  // Only a plain space joins the punctuation after it; a tab before "!" is handled as whitespace.
  // In " !!" followed by two line breaks, the run starts at 1 and the piece ends at 5.
  if (c0.cp == ' ' && has_c1 && c1.cls == CharClass::kOther) {
    other_start = next;
    punctuation = true;
  } else if (c0.cls == CharClass::kOther) {
    other_start = start;
    punctuation = true;
  }
  if (punctuation) {
    const std::uint64_t end = scanner.run(other_start, [](const Char& c) { return c.cls == CharClass::kOther; });
    return scanner.run(end, is_line_break);
  }

  // Whitespace: c0 is a space character.
  std::uint64_t offset = start;
  // One pass over the whitespace run gathers what the last three alternatives need.
  std::uint64_t last_start = start;
  std::uint64_t after_line_break = 0;
  std::uint64_t count = 0;
  while (offset < scanner.size()) {
    const Char c = scanner.at(offset);
    if (c.cls != CharClass::kSpace) break;
    last_start = offset;
    offset += c.length;
    ++count;
    if (is_line_break(c)) after_line_break = offset;
  }
  // The greedy pattern reaches the last line break in the run, so blanks after it are left for the
  // next piece.
  if (after_line_break != 0) return after_line_break;
  if (offset == scanner.size() || count == 1) return offset;
  // The last whitespace character is left for what follows. In "a   b" from offset 1, the run
  // covers 1..3 and the piece ends at 3, so the next one is " b".
  return last_start;
}

}  // namespace drelix::models::qwen3_5::frontend
