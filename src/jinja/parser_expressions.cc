#include <stdexcept>
#include <string>

#include "jinja/parser_impl.h"

namespace drelix::jinja::detail {

expression_ptr parser::parse_expression() {
  depth_guard guard(*this);
  auto a = parse_or();
  if (!is_identifier("if")) return a;
  const std::size_t if_pos = next().pos;
  auto c = parse_or();
  if (is_identifier("else")) {
    auto node = make_node<ternary_expression>(next().pos);
    node->condition = std::move(c);
    node->true_expr = std::move(a);
    node->false_expr = parse_expression();
    return node;
  }
  auto node = make_node<select_expression>(if_pos);
  node->lhs = std::move(a);
  node->test = std::move(c);
  return node;
}

namespace {

expression_ptr make_binary(const token& op, expression_ptr left, expression_ptr right) {
  auto node = make_node<binary_expression>(op.pos);
  node->set_op(op);
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

}  // namespace

expression_ptr parser::parse_or() {
  auto left = parse_and();
  chain_counter chain(*this);
  while (is_identifier("or")) {
    chain.step();
    const token op = next();
    left = make_binary(op, std::move(left), parse_and());
  }
  return left;
}

expression_ptr parser::parse_and() {
  auto left = parse_not();
  chain_counter chain(*this);
  while (is_identifier("and")) {
    chain.step();
    const token op = next();
    left = make_binary(op, std::move(left), parse_not());
  }
  return left;
}

expression_ptr parser::parse_not() {
  if (!is_identifier("not")) return parse_comparison();
  depth_guard guard(*this);
  const token op = next();
  auto node = make_node<unary_expression>(op.pos);
  node->op = op;
  node->argument = parse_not();
  return node;
}

expression_ptr parser::parse_comparison() {
  auto left = parse_additive();
  chain_counter chain(*this);
  while (true) {
    chain.step();
    if (is_identifier("not") && is_identifier("in", 1)) {
      token op = next();
      next();
      op.text = "not in";
      left = make_binary(op, std::move(left), parse_additive());
    } else if (is_identifier("in") || is(token_kind::comparison_operator)) {
      const token op = next();
      left = make_binary(op, std::move(left), parse_additive());
    } else {
      return left;
    }
  }
}

expression_ptr parser::parse_additive() {
  auto left = parse_multiplicative();
  chain_counter chain(*this);
  while (is(token_kind::additive_operator)) {
    chain.step();
    const token op = next();
    left = make_binary(op, std::move(left), parse_multiplicative());
  }
  return left;
}

expression_ptr parser::parse_multiplicative() {
  auto left = parse_test();
  chain_counter chain(*this);
  while (is(token_kind::multiplicative_operator)) {
    chain.step();
    const token op = next();
    left = make_binary(op, std::move(left), parse_test());
  }
  return left;
}

expression_ptr parser::parse_called(expression_ptr name) {
  if (!is(token_kind::open_paren)) return name;
  const std::size_t paren = peek().pos;
  auto call = make_node<call_expression>(paren);
  call->callee = std::move(name);
  call->args = parse_args();
  auto chained = parse_member_chain(std::move(call));
  if (is(token_kind::open_paren)) chained = parse_call_chain(std::move(chained));
  return chained;
}

expression_ptr parser::parse_test() {
  auto operand = parse_filter();
  chain_counter chain(*this);
  while (is_identifier("is")) {
    chain.step();
    auto node = make_node<test_expression>(next().pos);
    if (is_identifier("not")) {
      next();
      node->negate = true;
    }
    node->operand = std::move(operand);
    node->test = parse_called(parse_primary());
    operand = std::move(node);
  }
  return operand;
}

expression_ptr parser::parse_filter() {
  auto operand = parse_postfix();
  chain_counter chain(*this);
  while (is(token_kind::pipe)) {
    chain.step();
    auto node = make_node<filter_expression>(next().pos);
    node->operand = std::move(operand);
    node->filter = parse_called(parse_primary());
    operand = std::move(node);
  }
  return operand;
}

expression_ptr parser::parse_postfix() {
  auto chain = parse_member_chain(parse_primary());
  if (is(token_kind::open_paren)) chain = parse_call_chain(std::move(chain));
  return chain;
}

expression_ptr parser::parse_call_chain(expression_ptr callee) {
  chain_counter chain(*this);
  while (true) {
    chain.step();
    auto call = make_node<call_expression>(peek().pos);
    call->callee = std::move(callee);
    call->args = parse_args();
    callee = parse_member_chain(std::move(call));
    if (!is(token_kind::open_paren)) return callee;
  }
}

expression_ptr parser::parse_member_chain(expression_ptr object) {
  const std::size_t chain_pos = peek().pos;
  chain_counter chain(*this);
  while (is(token_kind::dot) || is(token_kind::open_square_bracket)) {
    chain.step();
    const bool bracket = next().kind == token_kind::open_square_bracket;
    auto node = make_node<member_expression>(chain_pos);
    node->object = std::move(object);
    if (bracket) {
      node->property = parse_subscript();
      expect(token_kind::close_square_bracket, "Expected ]");
      node->computed = true;
    } else {
      node->property = parse_primary();
    }
    node->resolve();
    object = std::move(node);
  }
  return object;
}

expression_ptr parser::parse_subscript() {
  depth_guard guard(*this);
  const std::size_t pos = peek().pos;
  expressions parts;
  bool is_slice = false;
  while (!is(token_kind::close_square_bracket)) {
    if (is(token_kind::colon)) {
      parts.push_back(nullptr);
      next();
      is_slice = true;
    } else {
      parts.push_back(parse_expression());
      if (is(token_kind::colon)) {
        next();
        is_slice = true;
      }
    }
  }
  if (is_slice) {
    auto node = make_node<slice_expression>(pos);
    if (parts.size() > 0) node->start_expr = std::move(parts[0]);
    if (parts.size() > 1) node->stop_expr = std::move(parts[1]);
    if (parts.size() > 2) node->step_expr = std::move(parts[2]);
    return node;
  }
  if (parts.empty()) return make_node<blank_expression>(pos);
  return std::move(parts[0]);
}

expressions parser::parse_args() {
  depth_guard guard(*this);
  expect(token_kind::open_paren, "Expected (");
  expressions args;
  while (!is(token_kind::close_paren)) {
    if (is(token_kind::multiplicative_operator) && peek().text == "*") {
      auto node = make_node<spread_expression>(next().pos);
      node->argument = parse_expression();
      args.push_back(std::move(node));
    } else {
      auto arg = parse_expression();
      if (is(token_kind::equals)) {
        auto node = make_node<keyword_argument_expression>(next().pos);
        node->key = std::move(arg);
        node->val = parse_expression();
        args.push_back(std::move(node));
      } else {
        args.push_back(std::move(arg));
      }
    }
    if (is(token_kind::comma)) next();
  }
  expect(token_kind::close_paren, "Expected )");
  return args;
}

expression_ptr parser::parse_sequence(bool primaries) {
  const std::size_t pos = peek().pos;
  auto first = primaries ? parse_primary() : parse_expression();
  if (!is(token_kind::comma)) return first;
  auto tuple = make_node<tuple_literal>(pos);
  tuple->elements.push_back(std::move(first));
  while (is(token_kind::comma)) {
    next();
    tuple->elements.push_back(primaries ? parse_primary() : parse_expression());
  }
  return tuple;
}

expression_ptr parser::parse_primary() {
  depth_guard guard(*this);
  const token t = next();
  switch (t.kind) {
    case token_kind::numeric_literal: {
      if (t.text.find('.') != std::string::npos) {
        auto node = make_node<float_literal>(t.pos);
        try {
          node->val = std::stod(t.text);
        } catch (const std::out_of_range&) {
          throw std::out_of_range("stod argument out of range");
        } catch (const std::invalid_argument&) {
          throw std::invalid_argument("invalid stod argument");
        }
        node->freeze();
        return node;
      }
      auto node = make_node<integer_literal>(t.pos);
      try {
        node->val = std::stoll(t.text, nullptr, 10);
      } catch (const std::out_of_range&) {
        throw std::out_of_range("stoll argument out of range");
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoll argument");
      }
      node->freeze();
      return node;
    }
    case token_kind::string_literal: {
      auto node = make_node<string_literal>(t.pos);
      node->val = t.text;
      while (is(token_kind::string_literal)) node->val += next().text;
      node->freeze();
      return node;
    }
    case token_kind::identifier: {
      auto node = make_node<identifier>(t.pos);
      node->name = t.text;
      return node;
    }
    case token_kind::open_paren: {
      auto inner = parse_sequence(false);
      expect(token_kind::close_paren, "Expected )");
      return inner;
    }
    case token_kind::open_square_bracket: {
      auto node = make_node<array_literal>(t.pos);
      while (!is(token_kind::close_square_bracket)) {
        node->elements.push_back(parse_expression());
        if (is(token_kind::comma)) next();
      }
      next();
      return node;
    }
    case token_kind::open_curly_bracket: {
      auto node = make_node<object_literal>(t.pos);
      while (!is(token_kind::close_curly_bracket)) {
        auto key = parse_expression();
        expect(token_kind::colon, "Expected :");
        auto val = parse_expression();
        node->pairs.emplace_back(std::move(key), std::move(val));
        if (is(token_kind::comma)) next();
      }
      next();
      return node;
    }
    default:
      throw std::runtime_error("Unexpected token: " + t.text + " of type " +
                               std::to_string(static_cast<int>(t.kind)));
  }
}

}  // namespace drelix::jinja::detail
