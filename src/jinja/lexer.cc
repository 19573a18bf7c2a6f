/*
 * Turns template source into tokens with a hand-written scanner that alternates between literal
 * text and tags. The source is normalized first, then run() loops: lex_text collects text up to
 * the next opener and trims whitespace, and lex_tag_step consumes one token inside a tag. The mode
 * is not stored but derived from the last emitted token, so a change in what is emitted also
 * changes how the following bytes are read. Token positions and error excerpts refer to the
 * normalized source, which is returned with the tokens.
 */
#include "jinja/lexer.h"

#include <array>
#include <cctype>
#include <string_view>

namespace drelix::jinja {
namespace {

struct operator_entry {
  std::string_view text;
  token_kind kind;
};

// Scanned from the top, and the first match wins, so a longer operator must stand before its own
// prefix: "{%-" before "{%" before "{", and "<=" before "<".
constexpr std::array<operator_entry, 31> kOperators = {{
    {"{%-", token_kind::open_statement},
    {"-%}", token_kind::close_statement},
    {"{{-", token_kind::open_expression},
    {"-}}", token_kind::close_expression},
    {"{%", token_kind::open_statement},
    {"%}", token_kind::close_statement},
    {"{{", token_kind::open_expression},
    {"}}", token_kind::close_expression},
    {"(", token_kind::open_paren},
    {")", token_kind::close_paren},
    {"{", token_kind::open_curly_bracket},
    {"}", token_kind::close_curly_bracket},
    {"[", token_kind::open_square_bracket},
    {"]", token_kind::close_square_bracket},
    {",", token_kind::comma},
    {".", token_kind::dot},
    {":", token_kind::colon},
    {"|", token_kind::pipe},
    {"<=", token_kind::comparison_operator},
    {">=", token_kind::comparison_operator},
    {"==", token_kind::comparison_operator},
    {"!=", token_kind::comparison_operator},
    {"<", token_kind::comparison_operator},
    {">", token_kind::comparison_operator},
    {"+", token_kind::additive_operator},
    {"-", token_kind::additive_operator},
    {"~", token_kind::additive_operator},
    {"*", token_kind::multiplicative_operator},
    {"/", token_kind::multiplicative_operator},
    {"%", token_kind::multiplicative_operator},
    {"=", token_kind::equals},
}};

bool escape_byte(char after, char& out) {
  switch (after) {
    case 'n': out = '\n'; return true;
    case 't': out = '\t'; return true;
    case 'r': out = '\r'; return true;
    case 'b': out = '\b'; return true;
    case 'f': out = '\f'; return true;
    case 'v': out = '\v'; return true;
    case '\\': out = '\\'; return true;
    case '\'': out = '\''; return true;
    case '"': out = '"'; return true;
    default: return false;
  }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Turns CRLF and lone CR into LF, so the rest of the lexer tests for one kind of line end.
std::string normalize(const std::string& source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      text += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      text += source[i];
    }
  }
  // Drops a single final line feed: "a\n\n" keeps one of its two. The test looks at the original
  // source, so a lone CR at the end remains as a line feed.
  if (!source.empty() && source.back() == '\n') text.pop_back();
  return text;
}

// Serves one source and one run() call, since run() moves the tokens and the source out.
class tokenizer {
 public:
  explicit tokenizer(std::string source) : src_(std::move(source)) {}

  lexer_result run() {
    while (pos_ < src_.size()) {
      // A text segment always ends at a tag opener (or the end), so the tag
      // step follows it in the same pass.
      if (in_text_mode()) {
        lex_text();
        if (pos_ >= src_.size()) break;
      }
      if (!lex_tag_step()) break;
    }
    return lexer_result{std::move(tokens_), std::move(src_)};
  }

 private:
  [[noreturn]] void fail(const std::string& message, std::uint64_t at) const {
    throw lexer_exception(message, src_, at);
  }

  // Gives NUL past the end, so lookahead needs no bounds checks of its own.
  char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

  token_kind last_kind() const { return tokens_.empty() ? token_kind::none : tokens_.back().kind; }

  // A text token does not count as text mode: the opener that ended it must be read as a tag.
  bool in_text_mode() const {
    const auto kind = last_kind();
    return tokens_.empty() || kind == token_kind::close_statement || kind == token_kind::close_expression ||
           kind == token_kind::comment;
  }

  void emit(token_kind kind, std::string text, std::uint64_t position) {
    tokens_.push_back(token{kind, std::move(text), position});
  }

  void lex_text() {
    const std::size_t p = pos_;
    bool dash_flag = false;
    bool block_flag = false;
    // Looks back at the tag that just closed. The shortest tag has four bytes, as in "{##}", so
    // the three-byte view stays inside the source. An expression end leaves block_flag unset, and
    // a line feed after it is kept.
    if (p >= 4) {
      const std::string_view before(src_.data() + p - 3, 3);
      dash_flag = before == "-%}" || before == "-}}" || before == "-#}";
      block_flag = (src_[p - 2] == '%' || src_[p - 2] == '#') && src_[p - 1] == '}';
    }
    std::size_t t = p;
    while (t < src_.size()) {
      // A "{" followed by anything else is plain text.
      if (src_[t] == '{' && t + 1 < src_.size() && (src_[t + 1] == '{' || src_[t + 1] == '%' || src_[t + 1] == '#')) {
        break;
      }
      ++t;
    }
    std::size_t seg_begin = p;
    std::size_t seg_end = t;
    // Removes the indentation before a statement or comment tag, provided the tag is the first
    // thing on its line. "a\n  {% if" keeps "a\n", while "a  {% if" keeps its spaces. If the scan
    // stops at p behind an earlier tag, the spaces stay too; k == 0 covers a tag on the first
    // line.
    if (t < src_.size() && (src_[t + 1] == '%' || src_[t + 1] == '#')) {
      std::size_t k = t;
      while (k > p && is_space(src_[k - 1]) && src_[k - 1] != '\n') --k;
      if (k > p && src_[k - 1] == '\n') {
        seg_end = k;
      } else if (k == 0) {
        seg_end = 0;
      }
    }
    // Takes off one line feed after a statement or comment. In "%}\n  {%" the step above has
    // already cut the spaces, so the segment ends up empty.
    if (block_flag && seg_begin < seg_end && src_[seg_begin] == '\n') ++seg_begin;
    if (dash_flag) {
      while (seg_begin < seg_end && is_trim_byte(src_[seg_begin])) ++seg_begin;
    }
    // The third byte of the opener is the "-" marker, which strips all trailing blanks and line
    // feeds, not just those of the last line.
    if (t + 2 < src_.size() && src_[t + 2] == '-') {
      while (seg_end > seg_begin && is_trim_byte(src_[seg_end - 1])) --seg_end;
    }
    // An empty segment emits no token. The position is that of the untrimmed start.
    if (seg_end > seg_begin) emit(token_kind::text, src_.substr(seg_begin, seg_end - seg_begin), p);
    pos_ = t;
  }

  // consume_while with the escape rule; the predicate sees the terminating
  // NUL at the end of the source.
  template <typename Predicate>
  std::string consume_while(Predicate predicate) {
    std::string text;
    while (predicate(at(pos_))) {
      const char c = at(pos_);
      ++pos_;
      // The backslash and the byte after it are consumed together, so the predicate never sees an
      // escaped quote and the literal goes on.
      if (c == '\\') {
        if (pos_ >= src_.size()) fail("unexpected end of input after escape character", pos_);
        const char after = src_[pos_++];
        char mapped;
        if (!escape_byte(after, mapped)) fail(std::string("unknown escape character \\") + after, pos_);
        text += mapped;
        continue;
      }
      text += c;
      // A predicate that accepts NUL, such as the one for string literals, steps past the end
      // here; this is how an unterminated literal is reported.
      if (pos_ > src_.size()) fail("unexpected end of input during consume_while", src_.size() + 1);
    }
    return text;
  }

  std::string read_number() {
    std::string digits = consume_while(is_digit);
    // The dot belongs to the number only if a digit follows, so "1.5" is one literal while "1.x"
    // leaves the dot as its own token. The sign handling in lex_tag_step takes an empty result to
    // mean that no number follows.
    if (at(pos_) == '.' && is_digit(at(pos_ + 1))) {
      ++pos_;
      digits += '.';
      digits += consume_while(is_digit);
    }
    return digits;
  }

  // One step in tag mode; false when lexing ends.
  bool lex_tag_step() {
    const std::size_t p = pos_;
    // Tested before the operators, where "{" would match and split the comment opener.
    if (at(p) == '{' && at(p + 1) == '#') {
      std::string text;
      std::size_t q = p + 2;
      while (true) {
        if (q + 1 < src_.size() && src_[q] == '#' && src_[q + 1] == '}') break;
        if (q + 2 >= src_.size()) fail("missing end of comment tag", q);
        text += src_[q++];
      }
      emit(token_kind::comment, std::move(text), p);
      pos_ = q + 2;
      return true;
    }
    // Skips a "-" that directly follows an opener token. In "{{ -1" the space comes first, so the
    // dash is kept as a sign.
    if (at(pos_) == '-' && (last_kind() == token_kind::open_statement || last_kind() == token_kind::open_expression)) {
      ++pos_;
      if (pos_ >= src_.size()) return false;
    }
    consume_while(is_space);
    if (pos_ >= src_.size()) return false;
    const std::size_t start = pos_;
    const char c = src_[start];
    // Keeps the dash of a closing marker from being read as a sign. In "{{ {} -}}" the previous
    // token is a closing curly bracket, which is not in the operand list below, so the dash would
    // become a unary operator.
    const bool closing_dash = c == '-' && (at(start + 1) == '%' || at(start + 1) == '}');
    if ((c == '+' || c == '-') && !closing_dash) {
      const auto kind = last_kind();
      if (kind == token_kind::none || kind == token_kind::text) fail(std::string("unexpected character: ") + c, start);
      // After an operand the sign is left to the operator table: "a -1" gives a name, "-" and 1,
      // whereas "a * -1" gives the single literal -1.
      const bool binary = kind == token_kind::numeric_literal || kind == token_kind::string_literal ||
                          kind == token_kind::identifier || kind == token_kind::close_paren ||
                          kind == token_kind::close_square_bracket;
      if (!binary) {
        ++pos_;
        std::string digits = read_number();
        if (!digits.empty()) {
          emit(token_kind::numeric_literal, std::string(1, c) + digits, start);
        } else {
          emit(token_kind::unary_operator, std::string(1, c), start);
        }
        return true;
      }
    }
    for (const auto& entry : kOperators) {
      // While a curly bracket is open, "}}" is two closing brackets. In "{{ {'a': {}}}}" the depth
      // is 2 at the first "}", two single brackets bring it to 0, and the remaining "}}" closes
      // the expression.
      if (entry.text == "}}" && curly_depth_ > 0) continue;
      if (src_.compare(start, entry.text.size(), entry.text) != 0 || start + entry.text.size() > src_.size()) continue;
      emit(entry.kind, std::string(entry.text), start);
      pos_ = start + entry.text.size();
      if (entry.kind == token_kind::open_expression) curly_depth_ = 0;
      if (entry.kind == token_kind::open_curly_bracket) ++curly_depth_;
      if (entry.kind == token_kind::close_curly_bracket && curly_depth_ > 0) --curly_depth_;
      return true;
    }
    if (c == '"' || c == '\'') {
      ++pos_;
      std::string text = consume_while([c](char b) { return b != c; });
      emit(token_kind::string_literal, std::move(text), start);
      // Steps over the closing quote, which must be there because consume_while throws otherwise.
      ++pos_;
      return true;
    }
    if (is_digit(c)) {
      emit(token_kind::numeric_literal, read_number(), start);
      return true;
    }
    // Digits were handled above, so a name cannot start with one: "2x" gives the literal 2 and the
    // name x.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      std::string name = consume_while([](char b) { return std::isalnum(static_cast<unsigned char>(b)) || b == '_'; });
      emit(token_kind::identifier, std::move(name), start);
      return true;
    }
    fail(std::string("unexpected character: ") + c, start);
  }

  std::string src_;
  std::size_t pos_ = 0;
  std::vector<token> tokens_;
  std::uint64_t curly_depth_ = 0;
};

}  // namespace

std::string source_excerpt(const std::string& source, std::uint64_t pos, std::uint64_t radius) {
  if (source.empty()) return "(no source available)";
  const std::uint64_t start = pos < radius ? 0 : pos - radius;
  const std::uint64_t end = std::min<std::uint64_t>(source.size(), pos + radius);
  std::string excerpt;
  for (std::uint64_t i = start; i < end; ++i) {
    if (source[i] == '\n') {
      // One visible character per line feed keeps the excerpt on a single line above the caret.
      excerpt += "\xE2\x86\xB5";
    } else {
      excerpt += source[i];
    }
  }
  // The 3 accounts for the leading dots. With radius 40, position 50 starts the excerpt at 10 and
  // puts 43 spaces before the caret; position 5 starts at 0 and puts 8.
  const std::uint64_t caret = (pos >= start ? pos - start : 0) + 3;
  return "..." + excerpt + "...\n" + std::string(caret, ' ') + "^";
}

std::string format_error(const std::string& kind, const std::string& message, const std::string& source,
                         std::uint64_t pos) {
  return kind + ": " + message + "\n" + source_excerpt(source, pos, 40);
}

lexer_result lexer::tokenize(const std::string& source) {
  if (source.empty()) return {};
  return tokenizer(normalize(source)).run();
}

}  // namespace drelix::jinja
