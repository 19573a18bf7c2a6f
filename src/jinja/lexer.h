// The template lexer: normalises line ends, applies whitespace control
// (trim_blocks / lstrip_blocks style and "-" markers) and splits tags into
// tokens. Keywords are plain identifiers. One lexer per compile.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::jinja {

enum class token_kind : std::int32_t {
  none = 0,
  text = 1,
  numeric_literal = 2,
  string_literal = 3,
  identifier = 4,
  equals = 5,
  open_paren = 6,
  close_paren = 7,
  open_statement = 8,
  close_statement = 9,
  open_expression = 10,
  close_expression = 11,
  open_square_bracket = 12,
  close_square_bracket = 13,
  open_curly_bracket = 14,
  close_curly_bracket = 15,
  comma = 16,
  dot = 17,
  colon = 18,
  pipe = 19,
  additive_operator = 21,
  multiplicative_operator = 22,
  comparison_operator = 23,
  unary_operator = 24,
  comment = 25,
};

struct token {
  token_kind kind = token_kind::none;
  std::string text;
  std::uint64_t pos = 0;
};

struct lexer_result {
  std::vector<token> tokens;
  std::string source;
};

// kind + ": " + message + "\n" + source_excerpt(source, pos, 40).
std::string format_error(const std::string& kind, const std::string& message, const std::string& source,
                         std::uint64_t pos);
// "..." + up to `radius` bytes either side (line feeds shown as U+21B5) +
// "...\n" + a caret line under the position; "(no source available)" when empty.
std::string source_excerpt(const std::string& source, std::uint64_t pos, std::uint64_t radius);

class lexer_exception : public std::runtime_error {
 public:
  lexer_exception(const std::string& message, const std::string& source, std::uint64_t pos)
      : std::runtime_error(format_error("lexer", message, source, pos)) {}
};

class lexer {
 public:
  // Throws lexer_exception.
  lexer_result tokenize(const std::string& source);
};

}  // namespace drelix::jinja
