// The template syntax tree. The parser builds it once per compiled template;
// renders only read it, so one tree serves concurrent renders. Every node is
// executed through statement::execute, which runs the context's hook and
// decorates errors with the node's type name and source position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/context.h"
#include "jinja/lexer.h"
#include "jinja/value.h"

namespace drelix::jinja {

class statement;
class expression;
using statement_ptr = std::unique_ptr<statement>;
using expression_ptr = std::unique_ptr<expression>;
using statements = std::vector<statement_ptr>;
using expressions = std::vector<expression_ptr>;
using named_children = std::vector<std::pair<std::string, std::vector<const statement*>>>;

class statement {
 public:
  std::size_t pos = 0;

  virtual ~statement() = default;
  virtual std::string type_name() const = 0;
  virtual void visit_children(context& ctx) const;
  virtual value execute_impl(context& ctx) const = 0;

  // Runs the hook, then execute_impl; ordinary errors leave as one decorated
  // rethrown_exception.
  value execute(context& ctx) const;

 protected:
  virtual named_children children() const { return {}; }
  virtual bool is_leaf() const { return true; }
};

class expression : public statement {};

// Helpers for children reports.
std::vector<const statement*> one(const statement* node);
std::vector<const statement*> list(const statements& nodes);
std::vector<const statement*> list(const expressions& nodes);

#define DRELIX_JINJA_NODE(klass, name)                            \
  std::string type_name() const override { return name; }         \
  value execute_impl(context& ctx) const override;

#define DRELIX_JINJA_CHILDREN(...)                                   \
 protected:                                                          \
  bool is_leaf() const override { return false; }                    \
  named_children children() const override { return {__VA_ARGS__}; } \
                                                                     \
 public:

class program final : public statement {
 public:
  DRELIX_JINJA_NODE(program, "Program")
  statements body;
};

class output_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(output_statement, "Output")
  expression_ptr expr;
};

class if_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(if_statement, "If")
  DRELIX_JINJA_CHILDREN({"test", one(test.get())}, {"body", list(body)}, {"alternate", list(alternate)})
  expression_ptr test;
  statements body;
  statements alternate;
};

class for_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(for_statement, "For")
  DRELIX_JINJA_CHILDREN({"loopvar", one(loopvar.get())}, {"iterable", one(iterable.get())}, {"body", list(body)},
                        {"default_block", list(default_block)})
  expression_ptr loopvar;
  expression_ptr iterable;
  statements body;
  statements default_block;
};

class break_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(break_statement, "Break")
  struct signal : std::exception {
    const char* what() const noexcept override { return "Break statement executed"; }
  };
};

class continue_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(continue_statement, "Continue")
  struct signal : std::exception {
    const char* what() const noexcept override { return "Continue statement executed"; }
  };
};

class noop_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(noop_statement, "Noop")
};

class set_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(set_statement, "Set")
  DRELIX_JINJA_CHILDREN({"assignee", one(assignee.get())}, {"value", one(val.get())}, {"body", list(body)})
  expression_ptr assignee;
  expression_ptr val;  // empty for the block form
  statements body;
};

class macro_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(macro_statement, "Macro")
  DRELIX_JINJA_CHILDREN({"name", one(name.get())}, {"args", list(args)}, {"body", list(body)})
  expression_ptr name;
  expressions args;
  statements body;
};

class comment_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(comment_statement, "Comment")
  std::string text;
};

class call_expression;

class call_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(call_statement, "CallStatement")
  DRELIX_JINJA_CHILDREN({"call", one(call_node())}, {"caller_args", list(caller_args)},
                        {"body", list(body)})
  std::unique_ptr<call_expression> call;
  expressions caller_args;
  statements body;

 private:
  const statement* call_node() const;
};

class filter_statement final : public statement {
 public:
  DRELIX_JINJA_NODE(filter_statement, "FilterStatement")
  DRELIX_JINJA_CHILDREN({"filter", one(filter.get())}, {"body", list(body)})
  expression_ptr filter;
  statements body;
};

class identifier final : public expression {
 public:
  DRELIX_JINJA_NODE(identifier, "Identifier")
  std::string name;
};

// Literal values are immutable, so each literal node builds its value once
// (freeze, called by the parser) and every execution shares it.
class integer_literal final : public expression {
 public:
  DRELIX_JINJA_NODE(integer_literal, "IntegerLiteral")
  void freeze() { frozen = make_int(val); }
  std::int64_t val = 0;
  value frozen;
};

class float_literal final : public expression {
 public:
  DRELIX_JINJA_NODE(float_literal, "FloatLiteral")
  void freeze() { frozen = make_float(val); }
  double val = 0.0;
  value frozen;
};

class string_literal final : public expression {
 public:
  DRELIX_JINJA_NODE(string_literal, "StringLiteral")
  void freeze() { frozen = make_string(val); }
  std::string val;
  value frozen;
};

class array_literal final : public expression {
 public:
  DRELIX_JINJA_NODE(array_literal, "ArrayLiteral")
  expressions elements;
};

class tuple_literal final : public expression {
 public:
  DRELIX_JINJA_NODE(tuple_literal, "TupleLiteral")
  expressions elements;
};

class object_literal final : public expression {
 public:
  DRELIX_JINJA_NODE(object_literal, "ObjectLiteral")
  std::vector<std::pair<expression_ptr, expression_ptr>> pairs;
};

class blank_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(blank_expression, "BlankExpression")
};

enum class binary_op : std::uint8_t {
  logical_and, logical_or, equal, not_equal, concat, add, subtract, multiply, divide, modulo,
  less, greater, greater_equal, less_equal, in, not_in, unknown
};

class binary_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(binary_expression, "BinaryExpression")
  DRELIX_JINJA_CHILDREN({"left", one(left.get())}, {"right", one(right.get())})
  // Sets op and its decoded code (the parser calls this once).
  void set_op(const token& t);
  token op;
  binary_op code = binary_op::unknown;
  expression_ptr left;
  expression_ptr right;
};

class unary_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(unary_expression, "UnaryExpression")
  DRELIX_JINJA_CHILDREN({"argument", one(argument.get())})
  token op;
  expression_ptr argument;
};

class ternary_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(ternary_expression, "Ternary")
  DRELIX_JINJA_CHILDREN({"condition", one(condition.get())}, {"true_expr", one(true_expr.get())},
                        {"false_expr", one(false_expr.get())})
  expression_ptr condition;
  expression_ptr true_expr;
  expression_ptr false_expr;
};

class select_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(select_expression, "SelectExpression")
  DRELIX_JINJA_CHILDREN({"lhs", one(lhs.get())}, {"test", one(test.get())})
  expression_ptr lhs;
  expression_ptr test;
};

class member_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(member_expression, "MemberExpression")
  DRELIX_JINJA_CHILDREN({"object", one(object.get())}, {"property", one(property.get())})
  // Classifies the property once (the parser calls this after setting it).
  void resolve();
  expression_ptr object;
  expression_ptr property;
  bool computed = false;
  const class slice_expression* slice = nullptr;       // computed slice
  const class identifier* static_name = nullptr;       // .name
  const class integer_literal* static_index = nullptr;  // .0
  bool static_name_may_be_builtin = true;  // false when no value class has a builtin of that name
};

class call_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(call_expression, "CallExpression")
  DRELIX_JINJA_CHILDREN({"callee", one(callee.get())}, {"args", list(args)})
  expression_ptr callee;
  expressions args;
};

class filter_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(filter_expression, "FilterExpression")
  DRELIX_JINJA_CHILDREN({"operand", one(operand.get())}, {"filter", one(filter.get())})
  expression_ptr operand;
  expression_ptr filter;
};

class test_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(test_expression, "TestExpression")
  DRELIX_JINJA_CHILDREN({"operand", one(operand.get())}, {"test", one(test.get())})
  expression_ptr operand;
  bool negate = false;
  expression_ptr test;
};

class slice_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(slice_expression, "SliceExpression")
  DRELIX_JINJA_CHILDREN({"start_expr", one(start_expr.get())}, {"stop_expr", one(stop_expr.get())},
                        {"step_expr", one(step_expr.get())})
  expression_ptr start_expr;
  expression_ptr stop_expr;
  expression_ptr step_expr;
};

class spread_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(spread_expression, "SpreadExpression")
  DRELIX_JINJA_CHILDREN({"argument", one(argument.get())})
  expression_ptr argument;
};

class keyword_argument_expression final : public expression {
 public:
  DRELIX_JINJA_NODE(keyword_argument_expression, "KeywordArgumentExpression")
  DRELIX_JINJA_CHILDREN({"key", one(key.get())}, {"val", one(val.get())})
  expression_ptr key;
  expression_ptr val;
};

#undef DRELIX_JINJA_NODE
#undef DRELIX_JINJA_CHILDREN

// Executes a statement list and gathers the text of its results.
value execute_statements(const statements& body, context& ctx);
// "line L, column C" of a byte position (columns count bytes).
std::string source_line_column(const std::string& source, std::uint64_t pos);

}  // namespace drelix::jinja
