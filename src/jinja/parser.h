// The template parser: recursive descent over the lexer's tokens into a
// jinja::program. One parser per compile; nesting is bounded.
#pragma once

#include <stdexcept>
#include <string>

#include "jinja/lexer.h"
#include "jinja/nodes.h"

namespace drelix::jinja {

class parser_exception : public std::runtime_error {
 public:
  parser_exception(const std::string& message, const std::string& source, std::uint64_t pos)
      : std::runtime_error(format_error("parser", message, source, pos)) {}
};

// Throws parser_exception or std::runtime_error (bare messages).
std::unique_ptr<program> parse(const lexer_result& lexed);

}  // namespace drelix::jinja
