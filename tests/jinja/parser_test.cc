/*
 * Parses template sources and compares the tree, written out as an S-expression, or the error
 * message with literal text. parse_dump() lexes, parses and joins the dumps of the top-level
 * statements; parse_error() takes the same path and keeps what was thrown. dump() walks the tree
 * recursively, with dump_list() and raw() for the child lists. The last two tests cover what a
 * table shows badly: the bound on nesting and the order in which nodes hand their children to a
 * visitor.
 */
#include "jinja/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace drelix::jinja {
namespace {

// Declared ahead because dump_list() and dump() call each other.
std::string dump(const statement* node);

// An empty list still prints its head, so an if without content shows as (do) and (else) and
// cannot be mistaken for a missing child, which is "_".
std::string dump_list(const char* head, const std::vector<const statement*>& nodes) {
  std::string out = std::string("(") + head;
  for (const auto* n : nodes) out += " " + dump(n);
  return out + ")";
}

// Borrows the pointers of an owning child list; they stay valid only while the tree lives. Being a
// template, it accepts lists of different owning pointer types.
template <typename Vec>
std::vector<const statement*> raw(const Vec& nodes) {
  std::vector<const statement*> out;
  for (const auto& n : nodes) out.push_back(n.get());
  return out;
}

// An S-expression of the tree; "_" stands for an empty child.
std::string dump(const statement* node) {
  // This test has to come first: a dynamic_cast of null yields null, so no branch would match and
  // the last line would call type_name() on a null pointer.
  if (node == nullptr) return "_";
  // From here on the first matching cast wins. A node class derived from another one in this chain
  // must be tested before its base, or it is printed as the base.
  if (auto* n = dynamic_cast<const identifier*>(node)) return n->name;
  // A negative number is one literal, not a unary node: 1 - -1 gives (- 1 -1).
  if (auto* n = dynamic_cast<const integer_literal*>(node)) return std::to_string(n->val);
  // std::to_string prints six decimals, which is why 3.5 appears as 3.500000 in the table.
  if (auto* n = dynamic_cast<const float_literal*>(node)) return std::to_string(n->val);
  // Text outside tags is the same node type as a quoted string, so Hello {{ name }}! starts with
  // 'Hello '. Quotes inside the value are not escaped.
  if (auto* n = dynamic_cast<const string_literal*>(node)) return "'" + n->val + "'";
  if (auto* n = dynamic_cast<const binary_expression*>(node)) {
    // The operator is printed as the token spells it. "(not in a b)" is therefore a single binary
    // node with the operator "not in", whereas a unary not wraps one child, as in (not (is a b)).
    return "(" + n->op.text + " " + dump(n->left.get()) + " " + dump(n->right.get()) + ")";
  }
  if (auto* n = dynamic_cast<const unary_expression*>(node)) return "(not " + dump(n->argument.get()) + ")";
  if (auto* n = dynamic_cast<const ternary_expression*>(node)) {
    // The condition is printed first although the source has it in the middle: a if b else c gives
    // (?: b a c).
    return "(?: " + dump(n->condition.get()) + " " + dump(n->true_expr.get()) + " " + dump(n->false_expr.get()) + ")";
  }
  if (auto* n = dynamic_cast<const select_expression*>(node)) {
    // Two source forms end here: x if y without an else, and the filter of a loop, where for x in
    // xs if x takes (select xs x) as its iterable.
    return "(select " + dump(n->lhs.get()) + " " + dump(n->test.get()) + ")";
  }
  if (auto* n = dynamic_cast<const member_expression*>(node)) {
    // Brackets and dots build the same node, and the computed flag alone tells a[b] from a.b, so
    // the head has to show it.
    return std::string(n->computed ? "([] " : "(. ") + dump(n->object.get()) + " " + dump(n->property.get()) + ")";
  }
  if (auto* n = dynamic_cast<const call_expression*>(node)) {
    // The callee becomes the first item of the list, so f(a, *b, c=1) prints as (call f a (* b) (=
    // c 1)).
    std::vector<const statement*> all{n->callee.get()};
    for (const auto& a : n->args) all.push_back(a.get());
    return dump_list("call", all);
  }
  if (auto* n = dynamic_cast<const filter_expression*>(node)) {
    return "(| " + dump(n->operand.get()) + " " + dump(n->filter.get()) + ")";
  }
  if (auto* n = dynamic_cast<const test_expression*>(node)) {
    return std::string(n->negate ? "(is-not " : "(is ") + dump(n->operand.get()) + " " + dump(n->test.get()) + ")";
  }
  if (auto* n = dynamic_cast<const slice_expression*>(node)) {
    return "(slice " + dump(n->start_expr.get()) + " " + dump(n->stop_expr.get()) + " " + dump(n->step_expr.get()) +
           ")";
  }
  if (dynamic_cast<const blank_expression*>(node)) return "(blank)";
  if (auto* n = dynamic_cast<const array_literal*>(node)) return dump_list("list", raw(n->elements));
  if (auto* n = dynamic_cast<const tuple_literal*>(node)) return dump_list("tuple", raw(n->elements));
  if (auto* n = dynamic_cast<const object_literal*>(node)) {
    std::string out = "(dict";
    for (const auto& [k, v] : n->pairs) out += " " + dump(k.get()) + ":" + dump(v.get());
    return out + ")";
  }
  if (auto* n = dynamic_cast<const keyword_argument_expression*>(node)) {
    // Besides named call arguments this covers macro parameters with a default: b=2 gives (= b 2).
    return "(= " + dump(n->key.get()) + " " + dump(n->val.get()) + ")";
  }
  if (auto* n = dynamic_cast<const spread_expression*>(node)) return "(* " + dump(n->argument.get()) + ")";
  if (auto* n = dynamic_cast<const output_statement*>(node)) return "{{" + dump(n->expr.get()) + "}}";
  if (auto* n = dynamic_cast<const if_statement*>(node)) {
    // There is no separate form for elif. It is an if nested in the else list of the one before,
    // so a long elif chain is a deep tree.
    return "(if " + dump(n->test.get()) + " " + dump_list("do", raw(n->body)) + " " +
           dump_list("else", raw(n->alternate)) + ")";
  }
  if (auto* n = dynamic_cast<const for_statement*>(node)) {
    return "(for " + dump(n->loopvar.get()) + " " + dump(n->iterable.get()) + " " + dump_list("do", raw(n->body)) +
           " " + dump_list("else", raw(n->default_block)) + ")";
  }
  if (auto* n = dynamic_cast<const set_statement*>(node)) {
    // The value form fills val and leaves the body empty; the block form does the reverse, giving
    // (set x _ (do 'a')).
    return "(set " + dump(n->assignee.get()) + " " + dump(n->val.get()) + " " + dump_list("do", raw(n->body)) + ")";
  }
  if (auto* n = dynamic_cast<const macro_statement*>(node)) {
    return "(macro " + dump(n->name.get()) + " " + dump_list("args", raw(n->args)) + " " +
           dump_list("do", raw(n->body)) + ")";
  }
  if (auto* n = dynamic_cast<const call_statement*>(node)) {
    // The arguments of the called macro stay inside the call node, while those in call(item) are
    // what the block itself receives and are listed under args.
    return "(callblock " + dump(n->call.get()) + " " + dump_list("args", raw(n->caller_args)) + " " +
           dump_list("do", raw(n->body)) + ")";
  }
  if (auto* n = dynamic_cast<const filter_statement*>(node)) {
    return "(filterblock " + dump(n->filter.get()) + " " + dump_list("do", raw(n->body)) + ")";
  }
  // Nodes without a branch show their type name. The statement table relies on this for Break,
  // Continue, Comment and the Noop that each generation tag leaves.
  return node->type_name();
}

std::string parse_dump(const std::string& source) {
  lexer l;
  const auto lexed = l.tokenize(source);
  const auto root = parse(lexed);
  std::string out;
  // The blank goes in front of all but the first statement, so an empty template dumps as an empty
  // string.
  for (const auto& s : root->body) out += (out.empty() ? "" : " ") + dump(s.get());
  return out;
}

// Catches any std::exception, because the messages come from different checks: some carry an
// excerpt with a caret, others are a bare sentence.
std::string parse_error(const std::string& source) {
  try {
    parse_dump(source);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Parser, ExpressionTable) {
  // Several rows pin precedence: is binds tighter than *, so a * b is c gives (* a (is b c)), and
  // not is looser than both is and ==. Comparisons nest to the left instead of forming a chain.
  // Others pin leniency: a fourth slice part and a second index are dropped, and missing commas
  // between arguments or dictionary entries are accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ 1 + 2 * 3 }}", "{{(+ 1 (* 2 3))}}"},
      {"{{ 1 - 2 - 3 }}", "{{(- (- 1 2) 3)}}"},
      {"{{ 'a' ~ b ~ 'c' }}", "{{(~ (~ 'a' b) 'c')}}"},
      {"{{ a or b and c }}", "{{(or a (and b c))}}"},
      {"{{ a * b is c }}", "{{(* a (is b c))}}"},
      {"{{ not a is b }}", "{{(not (is a b))}}"},
      {"{{ not a == b }}", "{{(not (== a b))}}"},
      {"{{ a and not b }}", "{{(and a (not b))}}"},
      {"{{ x | f is t }}", "{{(is (| x f) t)}}"},
      {"{{ a < b < c }}", "{{(< (< a b) c)}}"},
      {"{{ a if b else c if d else e }}", "{{(?: b a (?: d c e))}}"},
      {"{{ x if y }}", "{{(select x y)}}"},
      {"{{ x is not none }}", "{{(is-not x none)}}"},
      {"{{ x is divisibleby(3) }}", "{{(is x (call divisibleby 3))}}"},
      {"{{ x | default('a') | upper }}", "{{(| (| x (call default 'a')) upper)}}"},
      {"{{ a not in b }}", "{{(not in a b)}}"},
      {"{{ a in b }}", "{{(in a b)}}"},
      {"{{ items[1:3] }}", "{{([] items (slice 1 3 _))}}"},
      {"{{ items[::-1] }}", "{{([] items (slice _ _ -1))}}"},
      {"{{ items[1:] }}", "{{([] items (slice 1 _ _))}}"},
      {"{{ items[:-1] }}", "{{([] items (slice _ -1 _))}}"},
      {"{{ items[] }}", "{{([] items (blank))}}"},
      {"{{ items[1:2:3:4] }}", "{{([] items (slice 1 2 3))}}"},
      {"{{ x[a b] }}", "{{([] x a)}}"},
      {"{{ f(a, *b, c=1) }}", "{{(call f a (* b) (= c 1))}}"},
      {"{{ f(a b) }}", "{{(call f a b)}}"},
      {"{{ f(a,) }}", "{{(call f a)}}"},
      {"{{ [1, 2,] }}", "{{(list 1 2)}}"},
      {"{{ {'a': 1 'b': 2} }}", "{{(dict 'a':1 'b':2)}}"},
      {"{{ 'ab' 'cd' }}", "{{'abcd'}}"},
      {"{{ 1 - -1 }}", "{{(- 1 -1)}}"},
      {"{{ 3.5 }}", "{{3.500000}}"},
      {"{{ 9223372036854775807 }}", "{{9223372036854775807}}"},
      {"{{ a.b(c)[0].d(e)(f) }}", "{{(call (call (. ([] (call (. a b) c) 0) d) e) f)}}"},
      {"{{ (a, b) }}", "{{(tuple a b)}}"},
      {"{{ (a) }}", "{{a}}"},
  };
  for (const auto& [source, tree] : cases) EXPECT_EQ(parse_dump(source), tree) << source;
}

TEST(Parser, StatementTable) {
  // A loop over two names and a set with two targets both get a tuple as target, though the source
  // has no parentheses.
  const std::pair<const char*, const char*> cases[] = {
      {"Hello {{ name }}!", "'Hello ' {{name}} '!'"},
      {"{% if a %}x{% elif b %}y{% else %}z{% endif %}", "(if a (do 'x') (else (if b (do 'y') (else 'z'))))"},
      {"{% for k, v in d.items() %}{{ k }}{% else %}e{% endfor %}",
       "(for (tuple k v) (call (. d items)) (do {{k}}) (else 'e'))"},
      {"{% for x in xs if x %}{% endfor %}", "(for x (select xs x) (do) (else))"},
      {"{% set x %}a{% endset %}", "(set x _ (do 'a'))"},
      {"{% set a, b = 1, 2 %}", "(set (tuple a b) (tuple 1 2) (do))"},
      {"{% set ns.x = 1 %}", "(set (. ns x) 1 (do))"},
      {"{% macro m(a, b=2) %}{{ a }}{% endmacro %}", "(macro m (args a (= b 2)) (do {{a}}))"},
      {"{% call(item) list(items) %}x{% endcall %}", "(callblock (call list items) (args item) (do 'x'))"},
      {"{% filter upper %}x{% endfilter %}", "(filterblock upper (do 'x'))"},
      {"{% filter replace('a', 'b') %}x{% endfilter %}", "(filterblock (call replace 'a' 'b') (do 'x'))"},
      {"{% generation %}x{% endgeneration %}", "Noop 'x' Noop"},
      {"{% for x in y %}{% break %}{% continue %}{% endfor %}", "(for x y (do Break Continue) (else))"},
      {"{# note #}", "Comment"},
      {"", ""},
  };
  for (const auto& [source, tree] : cases) EXPECT_EQ(parse_dump(source), tree) << source;
}

TEST(Parser, ErrorTable) {
  // A comma inside parentheses must be followed by another expression, so one-element and empty
  // tuples are refused at the closing parenthesis. When the input ends too early, as in {% if a,
  // the message names an empty token and the caret points at offset 0, right behind the three
  // dots.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ (1,) }}", "Unexpected token: ) of type 7"},
      {"{{ () }}", "Unexpected token: ) of type 7"},
      {"{{ -x }}", "Unexpected token: - of type 24"},
      {"{{ a, b }}", "parser: Parser Error: Expected }} (Got ,)\n...{{ a, b }}...\n       ^"},
      {"{{ {'a' 1} }}", "parser: Parser Error: Expected : (Got 1)\n...{{ {'a' 1} }}...\n           ^"},
      {"{% if a %}x", "Unexpected token type"},
      // The body of an if ends only at elif, else or endif; a stray end tag is a statement of its own.
      {"{% if a %}x{% endfor %}", "Unknown statement: endfor"},
      {"{% for x y %}", "Expected 'in'"},
      {"{% call foo %}", "parser: Parser Error: Expected ( (Got %})\n...{% call foo %}...\n               ^"},
      {"{% generation x %}", "Unexpected token type"},
      {"{% endif %}", "Unknown statement: endif"},
      {"{% include 'x' %}", "Unknown statement: include"},
      {"{% 5 %}", "Unknown statement"},
      {"{% if a", "parser: Parser Error: Expected %} (Got )\n...{% if a...\n   ^"},
      {"{{ 9223372036854775808 }}", "stoll argument out of range"},
      {"{{ x | f.g }}", "parser: Parser Error: Expected }} (Got .)\n...{{ x | f.g }}...\n           ^"},
      {"{{ f(**k) }}", "Unexpected token: * of type 22"},
  };
  for (const auto& [source, message] : cases) EXPECT_EQ(parse_error(source), message) << source;
}

TEST(Parser, NestingIsBounded) {
  // A hundred pairs of parentheses are within the bound and leave no node behind.
  EXPECT_EQ(parse_dump(std::string("{{ ") + std::string(100, '(') + "1" + std::string(100, ')') + " }}"), "{{1}}");
  // The brackets are never closed, so the depth error must come while the parser is still
  // descending, before it can notice the end of the input. Without a bound, 100000 levels of
  // recursion could exhaust the stack.
  const std::string brackets = "{{ " + std::string(100000, '[') + " }}";
  EXPECT_NE(parse_error(brackets).find("Template nesting exceeds 256 levels"), std::string::npos);
  std::string nots = "{{ ";
  for (int i = 0; i < 10000; ++i) nots += "not ";
  EXPECT_NE(parse_error(nots + "x }}").find("Template nesting exceeds"), std::string::npos);
  std::string ifs;
  for (int i = 0; i < 10000; ++i) ifs += "{% if x %}";
  EXPECT_NE(parse_error(ifs).find("Template nesting exceeds"), std::string::npos);
  // The source has no nesting here, but each ~ puts the tree so far on its left side. The result
  // would be 100000 levels deep for whatever walks it later, so the chain has to count as depth
  // too.
  std::string chain = "{{ a";
  for (int i = 0; i < 100000; ++i) chain += " ~ a";
  EXPECT_NE(parse_error(chain + " }}").find("Template nesting exceeds"), std::string::npos);
  // Each elif sits in the else list of the previous one, so this flat looking source is bounded as
  // well.
  std::string elifs = "{% if a %}";
  for (int i = 0; i < 10000; ++i) elifs += "{% elif a %}";
  EXPECT_NE(parse_error(elifs + "{% endif %}").find("Template nesting exceeds"), std::string::npos);
}

TEST(Parser, NodeTypeNamesAndChildren) {
  lexer l;
  const auto lexed = l.tokenize("{% set x %}a{% endset %}{% if a %}{% endif %}");
  const auto root = parse(lexed);
  EXPECT_EQ(root->type_name(), "Program");
  context ctx;
  std::vector<std::pair<std::string, std::size_t>> seen;
  // Records the name and size of each child group in the order the node reports them; neither
  // statement may call itself a leaf.
  ctx.visitor = [&](bool leaf, const statement*, const named_children& children) {
    EXPECT_FALSE(leaf);
    for (const auto& [name, nodes] : children) seen.emplace_back(name, nodes.size());
  };
  root->body[0]->visit_children(ctx);
  root->body[1]->visit_children(ctx);
  // A single child slot counts as 1 even when it is empty: the block form of set has no value, yet
  // reports value with size 1. Lists report their real length, hence 0 for both branches of the
  // empty if.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"assignee", 1}, {"value", 1}, {"body", 1}, {"test", 1}, {"body", 0}, {"alternate", 0}};
  EXPECT_EQ(seen, expected);
  // A context starts without a visitor, and calling an empty std::function throws
  // bad_function_call.
  context empty;
  EXPECT_THROW(root->visit_children(empty), std::bad_function_call);
}

}  // namespace
}  // namespace drelix::jinja
