#include "jinja/parser.h"

#include <stdexcept>

#include "jinja/parser_impl.h"

namespace drelix::jinja {
namespace detail {
namespace {

const token kEndToken{};

}  // namespace

depth_guard::depth_guard(parser& p) : parser_(p) {
  if (++parser_.depth_ > kMaxParseDepth) {
    throw parser_exception("Parser Error: Template nesting exceeds " + std::to_string(kMaxParseDepth) + " levels",
                           parser_.source_, parser_.peek().pos);
  }
}

void chain_counter::step() {
  ++steps_;
  if (++parser_.depth_ > kMaxParseDepth) {
    throw parser_exception("Parser Error: Template nesting exceeds " + std::to_string(kMaxParseDepth) + " levels",
                           parser_.source_, parser_.peek().pos);
  }
}

const token& parser::peek(std::size_t offset) const {
  const std::size_t index = current_ + offset;
  return index < tokens_.size() ? tokens_[index] : kEndToken;
}

token parser::next() {
  if (current_ >= tokens_.size()) {
    throw parser_exception("Parser Error: Unexpected EOF", source_, tokens_.empty() ? 0 : tokens_.back().pos);
  }
  return tokens_[current_++];
}

token parser::expect(token_kind kind, const std::string& message) {
  const token& found = peek();
  if (found.kind != kind) {
    throw parser_exception("Parser Error: " + message + " (Got " + found.text + ")", source_, found.pos);
  }
  ++current_;
  return found;
}

void parser::expect_identifier(const std::string& name) {
  const token& found = peek();
  if (found.kind != token_kind::identifier || found.text != name) {
    throw parser_exception("Expected identifier: " + name, source_, found.pos);
  }
  ++current_;
}

bool parser::is_statement(std::initializer_list<const char*> names) const {
  if (peek().kind != token_kind::open_statement || peek(1).kind != token_kind::identifier) return false;
  for (const char* name : names) {
    if (peek(1).text == name) return true;
  }
  return false;
}

std::unique_ptr<program> parser::parse_program() {
  auto root = std::make_unique<program>();
  while (current_ < tokens_.size()) root->body.push_back(parse_any());
  return root;
}

statement_ptr parser::parse_any() {
  const token& t = peek();
  switch (t.kind) {
    case token_kind::text: {
      auto node = make_node<string_literal>(t.pos);
      node->val = next().text;
      node->freeze();
      return node;
    }
    case token_kind::open_statement: return parse_statement();
    case token_kind::open_expression: return parse_output();
    case token_kind::comment: {
      auto node = make_node<comment_statement>(t.pos);
      node->text = next().text;
      return node;
    }
    default: throw std::runtime_error("Unexpected token type");
  }
}

statement_ptr parser::parse_output() {
  const std::size_t pos = expect(token_kind::open_expression, "Expected {{").pos;
  auto node = make_node<output_statement>(pos);
  node->expr = parse_expression();
  expect(token_kind::close_expression, "Expected }}");
  return node;
}

statements parser::parse_body_until(std::initializer_list<const char*> names) {
  depth_guard guard(*this);
  statements body;
  while (!is_statement(names)) body.push_back(parse_any());
  return body;
}

std::unique_ptr<if_statement> parser::parse_if(std::size_t pos) {
  auto node = make_node<if_statement>(pos);
  node->test = parse_expression();
  expect(token_kind::close_statement, "Expected %}");
  node->body = parse_body_until({"elif", "else", "endif"});
  if (is_statement({"elif"})) {
    depth_guard guard(*this);
    const std::size_t branch_pos = peek().pos;
    current_ += 2;
    node->alternate.push_back(parse_if(branch_pos));
  } else if (is_statement({"else"})) {
    current_ += 2;
    expect(token_kind::close_statement, "Expected %}");
    node->alternate = parse_body_until({"endif"});
  }
  return node;
}

statement_ptr parser::parse_statement() {
  expect(token_kind::open_statement, "Expected {%");
  if (peek().kind != token_kind::identifier) throw std::runtime_error("Unknown statement");
  const token keyword = next();
  const std::size_t pos = keyword.pos;
  const std::string& name = keyword.text;
  const auto close = [this] { expect(token_kind::close_statement, "Expected %}"); };
  const auto end_tag = [&](const char* end) {
    expect(token_kind::open_statement, "Expected {%");
    expect_identifier(end);
    close();
  };

  if (name == "set") {
    auto node = make_node<set_statement>(pos);
    node->assignee = parse_sequence(false);
    if (is(token_kind::equals)) {
      next();
      node->val = parse_sequence(false);
    } else {
      close();
      node->body = parse_body_until({"endset"});
      expect(token_kind::open_statement, "Expected {%");
      expect_identifier("endset");
    }
    close();
    return node;
  }
  if (name == "if") {
    auto node = parse_if(pos);
    end_tag("endif");
    return node;
  }
  if (name == "macro") {
    auto node = make_node<macro_statement>(pos);
    node->name = parse_primary();
    node->args = parse_args();
    close();
    node->body = parse_body_until({"endmacro"});
    end_tag("endmacro");
    return node;
  }
  if (name == "for") {
    auto node = make_node<for_statement>(pos);
    node->loopvar = parse_sequence(true);
    if (!is_identifier("in")) throw std::runtime_error("Expected 'in'");
    next();
    node->iterable = parse_expression();
    close();
    node->body = parse_body_until({"endfor", "else"});
    if (is_statement({"else"})) {
      current_ += 2;
      close();
      node->default_block = parse_body_until({"endfor"});
    }
    end_tag("endfor");
    return node;
  }
  if (name == "break") {
    close();
    return make_node<break_statement>(pos);
  }
  if (name == "continue") {
    close();
    return make_node<continue_statement>(pos);
  }
  if (name == "call") {
    auto node = make_node<call_statement>(pos);
    if (is(token_kind::open_paren)) node->caller_args = parse_args();
    auto callee = parse_primary();
    if (dynamic_cast<identifier*>(callee.get()) == nullptr) throw std::runtime_error("Expected identifier");
    auto call = make_node<call_expression>(pos);
    call->callee = std::move(callee);
    call->args = parse_args();
    node->call = std::move(call);
    close();
    node->body = parse_body_until({"endcall"});
    end_tag("endcall");
    return node;
  }
  if (name == "filter") {
    auto node = make_node<filter_statement>(pos);
    node->filter = parse_primary();
    if (dynamic_cast<identifier*>(node->filter.get()) != nullptr && is(token_kind::open_paren)) {
      node->filter = parse_call_chain(std::move(node->filter));
    }
    close();
    node->body = parse_body_until({"endfilter"});
    end_tag("endfilter");
    return node;
  }
  if (name == "generation" || name == "endgeneration") {
    next();
    return make_node<noop_statement>(pos);
  }
  throw std::runtime_error("Unknown statement: " + name);
}

}  // namespace detail

std::unique_ptr<program> parse(const lexer_result& lexed) {
  detail::parser p(lexed.tokens, lexed.source);
  return p.parse_program();
}

}  // namespace drelix::jinja
