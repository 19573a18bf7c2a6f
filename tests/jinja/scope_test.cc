#include <gtest/gtest.h>

#include "jinja/context.h"
#include "jinja/lexer.h"
#include "jinja/nodes.h"
#include "jinja/parser.h"
#include "jinja/render_helpers.h"

namespace drelix::jinja {
namespace {

using nlohmann::ordered_json;
using testing::error_reason;
using testing::render;
using testing::render_error;

TEST(Scopes, FreshContextPredefinesConstants) {
  context ctx;
  std::vector<std::string> names;
  for (const auto& entry : ctx.globals->object_val) names.push_back(entry.first->str_val.str());
  EXPECT_EQ(names, (std::vector<std::string>{"true", "True", "false", "False", "none", "None"}));
  EXPECT_TRUE(ctx.get("true")->equals(*ctx.get("True")));
  EXPECT_TRUE(ctx.get("none")->is_none());
  EXPECT_EQ(ctx.get("missing")->type_name(), "Undefined (hint: 'missing')");
  EXPECT_TRUE(ctx.globals->get_builtins().empty());
}

TEST(Scopes, ChildScopesCopyAndIsolate) {
  context parent;
  parent.set("a", make_int(1));
  auto child = context::child_of(parent);
  child->set("a", make_int(2));
  parent.set("b", make_int(3));
  EXPECT_EQ(parent.get("a")->int_val, 1);
  EXPECT_TRUE(child->get("b")->is_undefined());
  EXPECT_EQ(child->source, parent.source);
  EXPECT_EQ(child->retained_scopes, parent.retained_scopes);
}

TEST(Scopes, RenderedScopingRules) {
  const std::pair<const char*, const char*> cases[] = {
      // A loop body's assignment is gone after the loop.
      {"{% for i in [1] %}{% set inner = 5 %}{% endfor %}[{{ inner }}]", "[]"},
      // Namespace mutation survives the loop.
      {"{% set ns = namespace(total=0) %}{% for i in [1, 2] %}{% set ns.total = ns.total + i %}{% endfor %}"
       "{{ ns.total }}",
       "3"},
      // A macro sees a variable set after its definition but before the call.
      {"{% macro m() %}{{ v }}{% endmacro %}{% set v = 1 %}{{ m() }}", "1"},
      // A macro called in a loop does not see the loop variable.
      {"{% macro m() %}[{{ item }}]{% endmacro %}{% for item in [1] %}{{ m() }}{% endfor %}", "[]"},
      // A macro defined inside a loop stays callable after it: its scope is kept alive.
      {"{% set ns = namespace(f=none) %}{% for i in [7] %}{% macro late() %}{{ i }}{% endmacro %}"
       "{% set ns.f = late %}{% endfor %}{{ ns.f() }}",
       "7"},
      // caller renders with the variables of the call block's site.
      {"{% macro wrap() %}<{{ caller() }}>{% endmacro %}{% set who = 'x' %}{% call wrap() %}{{ who }}{% endcall %}",
       "<x>"},
      {"{% macro each(xs) %}{% for x in xs %}{{ caller(x, loop.index) }}{% endfor %}{% endmacro %}"
       "{% call(v, i) each(['a', 'b']) %}{{ i }}{{ v }}{% endcall %}",
       "1a2b"},
      // The else block runs in the enclosing scope, so its assignments persist.
      {"{% for x in [] %}{% else %}{% set e = 1 %}{% endfor %}{{ e }}", "1"},
      // Filter assignments in an inline loop filter never leak.
      {"{% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}{{ loop.length }}{{ loop.last }}{% endfor %}", "12False22True"},
      {"{% for k, v in {'a': 1}.items() %}{{ k }}{{ v }}{% endfor %}{% for k in {'a': 1} %}{{ loop.previtem }}{{ k }}{% endfor %}",
       "a1a"},
      {"{% for x in [1, 2] %}{{ loop.previtem }}|{{ loop.nextitem }};{% endfor %}", "|2;1|;"},
      {"{% set t %}a{{ 1 }}{% endset %}{{ t }}", "a1"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(render(source), expected) << source;
}

TEST(Scopes, MacroArgumentBinding) {
  const char* macro = "{% macro m(a, b=2) %}{{ a }}/{{ b }}{% endmacro %}";
  const std::pair<const char*, const char*> ok[] = {
      {"{{ m(1) }}", "1/2"}, {"{{ m(1, b=3) }}", "1/3"}, {"{{ m(b=4, a=5) }}", "5/4"}, {"{{ m() }}", "/2"}};
  for (const auto& [call, expected] : ok) EXPECT_EQ(render(std::string(macro) + call), expected) << call;
  const std::pair<const char*, const char*> bad[] = {
      {"{{ m(1, a=2) }}", "duplicate macro argument: a"},
      {"{{ m(1, 2, 3) }}", "too many arguments to macro m"},
      {"{{ m(c=1) }}", "unknown macro argument: c"},
  };
  for (const auto& [call, message] : bad) {
    EXPECT_EQ(error_reason(render_error(std::string(macro) + call)), message) << call;
  }
}

TEST(Scopes, StoredCallerExpiresWithItsScope) {
  const char* source =
      "{% set ns = namespace(f=none) %}{% macro keep() %}{% set ns.f = caller %}{% endmacro %}"
      "{% for i in [1] %}{% call keep() %}x{% endcall %}{% endfor %}{{ ns.f() }}";
  EXPECT_EQ(error_reason(render_error(source)), "macro definition scope has expired");
}

TEST(Scopes, SetStatementErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{% set a, b = [1] %}", "Too few items to unpack in set"},
      {"{% set a, b = [1, 2, 3] %}", "Too many items to unpack in set"},
      {"{% set a, b = 1 %}", "Cannot unpack non-iterable type in set: Integer"},
      {"{% set s = 'x' %}{% set s.y = 1 %}", "Cannot assign to member of non-object"},
      {"{% set d = {} %}{% set d['y'] = 1 %}", "Cannot assign to computed member"},
      {"{% for a, b in [[1]] %}{% endfor %}", "Too few items to unpack"},
      {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "Too many items to unpack"},
      {"{% for 1 in [1] %}{% endfor %}", "Invalid loop variable(s): IntegerLiteral"},
      {"{% for x in none %}{% endfor %}", "Expected iterable or object type in for loop: got None"},
  };
  for (const auto& [source, message] : cases) EXPECT_EQ(error_reason(render_error(source)), message) << source;
  EXPECT_EQ(render("{% for 1 in [] %}{% endfor %}ok"), "ok");
}

// Appending an array to itself or assigning a namespace to its own member
// makes cycles that reference counting never frees; the render's mutation
// scope empties them when it closes.
TEST(Scopes, SelfContainingValuesAreFreedWhenTheRenderEnds) {
  lexer lex;
  const auto program = parse(lex.tokenize(
      "{% set ns.self = ns %}{% set _ = l.append(l) %}{% set _ = l.append((1, l)) %}{% set _ = l.append(l.append) %}"
      "{% set m = namespace(items=[]) %}{% set _ = m['items'].append(m) %}{% set ns.m = m %}"));
  std::weak_ptr<value_t> object_watch;
  std::weak_ptr<value_t> array_watch;
  std::weak_ptr<value_t> inner_watch;
  {
    const mutation_scope scope;
    context ctx;
    auto ns = make_object();
    auto l = make_array();
    object_watch = ns;
    array_watch = l;
    ctx.set("ns", ns);
    ctx.set("l", l);
    for (const auto& node : program->body) node->execute(ctx);
    inner_watch = ns->at_key("m");
    EXPECT_EQ(l->as_array().size(), 3u);
  }
  EXPECT_TRUE(object_watch.expired());
  EXPECT_TRUE(array_watch.expired());
  EXPECT_TRUE(inner_watch.expired());
}

}  // namespace
}  // namespace drelix::jinja
