// Internal: the parser object shared by the statement and expression halves.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "jinja/limits.h"
#include "jinja/parser.h"

namespace drelix::jinja::detail {

// Keeps one cursor, current_, and one nesting count, depth_, for a pass over a single token list.
// Statement and expression parsing share both, so nested blocks and nested expressions add up in
// the same count. depth_guard and chain_counter are friends because they change depth_ directly.
class parser {
 public:
  parser(const std::vector<token>& tokens, const std::string& source) : tokens_(tokens), source_(source) {}

  std::unique_ptr<program> parse_program();

  // Cursor.
  const token& peek(std::size_t offset = 0) const;
  token next();
  token expect(token_kind kind, const std::string& message);
  void expect_identifier(const std::string& name);
  bool is(token_kind kind) const { return peek().kind == kind; }
  bool is_identifier(const char* text, std::size_t offset = 0) const {
    return peek(offset).kind == token_kind::identifier && peek(offset).text == text;
  }
  bool is_statement(std::initializer_list<const char*> names) const;

  // Statements.
  statement_ptr parse_any();
  statement_ptr parse_statement();
  statement_ptr parse_output();
  statements parse_body_until(std::initializer_list<const char*> names);
  std::unique_ptr<if_statement> parse_if(std::size_t pos);

  // Expressions.
  expression_ptr parse_expression();
  expression_ptr parse_sequence(bool primaries);
  expression_ptr parse_primary();
  expressions parse_args();
  expression_ptr parse_call_chain(expression_ptr callee);
  expression_ptr parse_member_chain(expression_ptr object);
  expression_ptr parse_subscript();

 private:
  friend class depth_guard;
  friend class chain_counter;
  expression_ptr parse_or();
  expression_ptr parse_and();
  expression_ptr parse_not();
  expression_ptr parse_comparison();
  expression_ptr parse_additive();
  expression_ptr parse_multiplicative();
  expression_ptr parse_test();
  expression_ptr parse_filter();
  expression_ptr parse_postfix();
  expression_ptr parse_called(expression_ptr name);

  // These are references, so the token list and the source must outlive the parser; a temporary
  // passed to the constructor would leave them dangling.
  const std::vector<token>& tokens_;
  const std::string& source_;
  std::size_t current_ = 0;
  int depth_ = 0;
};

// Bounds the recursion of nested blocks and expressions.
class depth_guard {
 public:
  explicit depth_guard(parser& p);
  // Takes back one level on each way out of the scope, exceptions included. It does not run when
  // the constructor throws, so a throwing constructor must leave depth_ as it found it.
  ~depth_guard() { --parser_.depth_; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;

 private:
  parser& parser_;
};

// Counts the links of an operator or accessor chain as nesting, so that the
// tree's height (and the recursion of its execution and destruction) stays
// bounded.
class chain_counter {
 public:
  explicit chain_counter(parser& p) : parser_(p) {}
  // Gives back the whole chain at once, so steps_ has to equal the levels added to depth_ through
  // this counter: after three links depth_ falls by 3.
  ~chain_counter() { parser_.depth_ -= steps_; }
  void step();
  chain_counter(const chain_counter&) = delete;
  chain_counter& operator=(const chain_counter&) = delete;

 private:
  parser& parser_;
  int steps_ = 0;
};

// Node needs a default constructor and a pos member; its other fields keep their defaults until
// the caller fills them.
template <typename Node>
std::unique_ptr<Node> make_node(std::size_t pos) {
  auto node = std::make_unique<Node>();
  node->pos = pos;
  return node;
}

}  // namespace drelix::jinja::detail
