/*
 * Renders one expression at a time and compares the printed text, or the reason of the error, with
 * a literal. The first two tables share the context from kinds(), which has one member for each
 * kind of value; the third brings its own, with a stored key named like a built-in and a string
 * that is not ASCII. The expected texts are the engine's own answers, such as inf for 7 / 0.
 */
#include <gtest/gtest.h>

#include "jinja/render_helpers.h"

namespace drelix::jinja {
namespace {

using nlohmann::ordered_json;
using testing::error_reason;
using testing::render;
using testing::render_error;

// The name u is left out on purpose of the tables: they use it as the undefined value, while n is
// a defined null. The JSON library reads a braced list of pairs that start with a string as an
// object, so o is an object and a an array.
ordered_json kinds() {
  return {{"i", 7}, {"f", 2.5}, {"b", true}, {"s", "ab"}, {"a", {1, 2}}, {"o", {{"k", 1}}}, {"n", nullptr}};
}

TEST(Operators, ResultsOverValueKinds) {
  // The long numbers show integer arithmetic that behaves as if done in double and then clamped:
  // 2^53 + 1 rounds back to 2^53, and results outside int64 stop at its ends. A tuple never equals
  // a list here, yet adding two tuples prints a list.
  const std::pair<const char*, const char*> cases[] = {
      {"i + 1", "8"},          {"i - 10", "-3"},        {"i * 2", "14"},          {"i / 2", "3.5"},
      {"i % 2", "1"},          {"f % 2", "0.5"},        {"i * 2.0", "14.0"},      {"i / 0", "inf"},
      {"i % 0", "0"},           {"i > f", "True"},       {"i <= 7.0", "True"},     {"i == 7.0", "True"},
      {"b == 1", "True"},      {"i == '7'", "False"},   {"n == n", "True"},       {"u == u", "True"},
      {"u == n", "False"},     {"a == [1, 2]", "True"}, {"a == (1, 2)", "False"}, {"o == {'k': 1}", "True"},
      {"s ~ i ~ n ~ b", "ab7NoneTrue"},                 {"s + 'c'", "abc"},       {"s * 2", "abab"},
      {"2 * s", "abab"},       {"s * -1", ""},          {"a + [3]", "[1, 2, 3]"}, {"(1, 2) + (3, 4)", "[1, 2, 3, 4]"},
      {"1 in a", "True"},      {"3 not in a", "True"},  {"'k' in o", "True"},     {"'a' in s", "True"},
      {"n in [n]", "True"},    {"1 in u", "False"},     {"1 not in u", "True"},   {"1 in [[1], [2]]", "False"},
      {"[1] + [[2]]", "[1, [2]]"},                      {"b and s", "ab"},        {"'' and s", ""},
      {"'' or 'd'", "d"},      {"0 or n", "None"},      {"not u", "True"},        {"not a", "False"},
      {"9007199254740992 + 1", "9007199254740992"},     {"9223372036854775807 * 2", "9223372036854775807"},
      {"-9223372036854775807 - 10", "-9223372036854775808"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(render(std::string("{{ ") + expression + " }}", kinds()), expected) << expression;
  }
}

TEST(Operators, RefusedCombinations) {
  // The sides of in are not treated alike: an undefined left operand is refused, while 1 in u is
  // simply False in the table before. The kind on the left counts too, as [1] in [[1], [2]] is
  // refused but 1 in the same list is False.
  const std::pair<const char*, const char*> cases[] = {
      {"b + 1", "Unknown operator \"+\" between Bool and Integer"},
      {"s - s", "Unknown operator \"-\" between String and String"},
      {"s < s", "Unknown operator \"<\" between String and String"},
      {"1 in 5", "Unknown operator \"in\" between Integer and Integer"},
      {"[1] in [[1], [2]]", "Unknown operator \"in\" between Array and Array"},
      {"u in [1]", "Cannot perform operation in on undefined values"},
      {"u + 1", "Cannot perform operation + on undefined values"},
      {"n + 1", "Cannot perform operation on null values"},
      {"1 + n", "Cannot perform operation on null values"},
      {"1 is in(1)", "'in' test expects iterable as first argument, got Integer"},
      {"o + o", "Unknown operator \"+\" between Object and Object"},
      {"1 in s", "Unknown operator \"in\" between Integer and String"},
      {"1 is in(s)", "'in' test expects args[1] as string when args[0] is string, got args[1] as Integer"},
      {"not range", "Function is not a bool value"},
      {"range ~ 1", "Function is not a string value"},
      {"o[range]", "Type: Function is not allowed as object key"},
      {"o[[[1]]]", "Type: Array is not allowed as object key"},
      {"range.start", "Function has no builtins"},
      {"i[1:]", "Unknown (built-in) filter 'slice' for type Integer"},
      {"a[::0]", "slice step cannot be zero"},
      {"a.-1", "Static member property cannot be negative"},
      {"a.'x'", "Static member property must be an identifier"},
  };
  for (const auto& [expression, message] : cases) {
    // error_reason() cuts off the template name and the source excerpt, so the rows need no
    // offsets.
    EXPECT_EQ(error_reason(render_error(std::string("{{ ") + expression + " }}", kinds())), message) << expression;
  }
}

TEST(Operators, MemberAccess) {
  // The é takes two bytes, so s tells characters from bytes: s[1] must return both bytes, the
  // reversed string must keep them in order, and the length is 5, not 6. The key items shows that
  // o['items'] reads the member while o.items() reaches the built-in.
  const ordered_json context = {{"o", {{"items", "stored"}, {"k", 1}}}, {"s", "h\xC3\xA9llo"}, {"a", {1, 2, 3}}};
  const std::pair<const char*, const char*> cases[] = {
      {"o['items']", "stored"},
      {"o.items() | list", "[('items', 'stored'), ('k', 1)]"},
      {"o.missing is defined", "False"},
      {"a[-1]", "3"},
      {"a[5] is defined", "False"},
      {"a.0", "1"},
      {"a[]", ""},
      {"s[1]", "\xC3\xA9"},
      {"s[-1]", "o"},
      {"s[1:3]", "\xC3\xA9l"},
      {"s[::-1]", "oll\xC3\xA9h"},
      {"s | length", "5"},
      {"range", "Function<range>()"},
  };
  for (const auto& [expression, expected] : cases) {
    if (std::string(expression) == "range") {
      // A function value cannot be printed.
      EXPECT_EQ(error_reason(render_error("{{ range }}")), "Function is not a string value");
      // Nested in a list the function prints in its container form, without the string conversion
      // that fails for the bare value.
      EXPECT_EQ(render("{{ [range] }}"), "[Function<range>()]");
      continue;
    }
    EXPECT_EQ(render(std::string("{{ ") + expression + " }}", context), expected) << expression;
  }
  EXPECT_EQ(render("{% set range = 3 %}{{ range }}"), "3");
  // The loop object offers no items built-in, unlike the plain object o, so the lookup gives
  // undefined and the call fails.
  EXPECT_EQ(error_reason(render_error("{% for x in [1] %}{{ loop.items() }}{% endfor %}")),
            "Callee is not a function: got Undefined (hint: 'items')");
}

}  // namespace
}  // namespace drelix::jinja
