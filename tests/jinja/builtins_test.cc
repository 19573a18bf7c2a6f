// Every builtin row of every value class's table, with its results and its
// exact messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "jinja/builtins.h"
#include "jinja/render_helpers.h"

namespace drelix::jinja {
namespace {

using nlohmann::ordered_json;

// A success row gives the rendered text of the expression, so strings come out bare and lists in
// Python style. Because a leading "!" selects the error form, an output that itself starts with
// "!" can't be written as a success row.
struct Row {
  const char* expression;
  const char* expected;  // exact output, or "!" + the exact error reason
};

// Keys are kept in the order written, which the object rows depend on: "o" holds b before a, so a
// sort by key visibly changes it. The names u, x and zz are left out on purpose of the rows that
// need an undefined value, so adding one of them here would change those results.
ordered_json sample_context() {
  return ordered_json::parse(R"({"i": 7, "neg": -3, "f": 2.5, "nf": -2.5, "b": true, "s": "Hello World", "e": "",
    "a": [3, 1, 2], "o": {"b": 1, "a": 2}, "n": null, "people": [{"name": "x", "age": 3}, {"name": "y", "age": 1}],
    "pairs": [[2, "x"], [1, "y"]]})");
}

// Runs each row as a template of its own with a newly built context, so a row that changes its
// input, such as a.append(4) or a.pop(), can't affect the next one. The expression is added to a
// failure's output because all rows share the same two assertions.
void check(const Row* rows, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    // The space after the braces matters for rows that begin with a minus: "{{-3 is odd }}" would
    // open with Jinja's whitespace-control marker and lose the sign.
    const std::string source = std::string("{{ ") + rows[k].expression + " }}";
    const std::string expected = rows[k].expected;
    if (!expected.empty() && expected[0] == '!') {
      EXPECT_EQ(testing::error_reason(testing::render_error(source, sample_context())), expected.substr(1))
          << rows[k].expression;
    } else {
      std::string out;
      // An unexpected exception becomes ordinary text that differs from the expected output, so
      // the row fails with its message and the remaining rows still run.
      try {
        out = testing::render(source, sample_context());
      } catch (const std::exception& e) {
        out = std::string("<error> ") + e.what();
      }
      EXPECT_EQ(out, expected) << rows[k].expression;
    }
  }
}

// Argument counts in the messages include the value the builtin is applied to: a.slice(1) reports
// 2 and a bare a | select reports 1. Tuples keep their type through sort, reverse and map, but
// refuse append; the list filter turns them into arrays.
TEST(Builtins, ArrayTable) {
  // A negative pop index has the size added before the bounds check, so a.pop(-5) on three items
  // reports -5 + 3 = -2. The name given to select is resolved before any item is visited, which is
  // why an unknown test fails even on an empty array. In a mixed sort false counts as 0 and comes
  // before 1 and 2.5, whereas a string and a number have no order and raise an error.
  const Row rows[] = {
      {"a | default(1)", "[3, 1, 2]"},
      {"a | list", "[3, 1, 2]"},
      {"(1, 2) | list", "[1, 2]"},
      {"a | first", "3"},
      {"[] | first is defined", "False"},
      {"(5, 6) | first", "5"},
      {"'s' | first", "!Unknown (built-in) filter 'first' for type String"},
      {"a.first()", "3"},
      {"a | last", "2"},
      {"a | length", "3"},
      {"a | count", "3"},
      {"a[1:]", "[1, 2]"},
      {"a[::-1]", "[2, 1, 3]"},
      {"a.slice(1)", "!Function 'slice' expected between 4 and 4 arguments, got 2"},
      {"people | selectattr('age') | map(attribute='name') | join", "xy"},
      {"people | selectattr('name', 'equalto', 'y') | map(attribute='age') | list", "[1]"},
      {"people | rejectattr('name', 'equalto', 'y') | map(attribute='age') | list", "[3]"},
      {"[1, 2, 1] | select('equalto', 1) | list", "[1, 1]"},
      {"[1, 2, 1] | reject('equalto', 1) | list", "[2]"},
      {"[1, 2] | select('odd')", "!selectattr: item is not an object"},
      {"people | selectattr('name', 'nonexistent', 1)", "!selectattr: unknown test 'nonexistent'"},
      {"[] | select('nonexistent', 1)", "!selectattr: unknown test 'nonexistent'"},
      {"a | select", "!Function 'select' expected between 2 and 4 arguments, got 1"},
      {"a | join(', ')", "3, 1, 2"},
      {"[1, 2, 'x'] | join", "12x"},
      {"people | join(attribute='name')", "xy"},
      {"[true] | join", "!join() can only join arrays of strings or numerics"},
      {"a | join(attribute=1.5)", "!join() attribute must be string or integer"},
      {"[{'x': 1}] | join(attribute='name')", "!Key 'name' not found in value of type Object"},
      {"pairs | join(attribute=1)", "xy"},
      {"a | string", "[3, 1, 2]"},
      {"a | tojson", "[3, 1, 2]"},
      {"people | map(attribute='name') | list", "['x', 'y']"},
      {"people | map(attribute='zz', default=0) | list", "[0, 0]"},
      {"pairs | map(attribute=1) | list", "['x', 'y']"},
      {"a | map('upper')", "!NotImplemented: map: filter-mapping not implemented"},
      {"a | map(default=1)", "!map: attribute must be string or integer"},
      {"(pairs[0], pairs[1]) | map(attribute=0)", "(2, 1)"},
      {"a.append(4)", "[3, 1, 2, 4]"},
      {"(1, 2).append(3)", "!Attempting to modify immutable type"},
      {"a.pop()", "2"},
      {"a.pop(-5)", "!Index -2 out of bounds for array of size 3"},
      {"a | sort", "[1, 2, 3]"},
      {"a | sort(reverse=true)", "[3, 2, 1]"},
      {"[2.5, 1, false] | sort", "[False, 1, 2.5]"},
      {"['b', 'B', 'a'] | sort(case_sensitive=false)", "['B', 'a', 'b']"},
      {"pairs | sort(attribute=0)", "[[1, 'y'], [2, 'x']]"},
      {"people | sort(attribute='age') | map(attribute='name') | join", "yx"},
      {"people | sort(attribute='zz')", "!Key 'zz' not found in value of type Object"},
      {"a | sort(attribute='x')", "!sort: unsupported object attribute comparison between Integer and Integer"},
      {"[1, 'a'] | sort", "!Cannot order String and Integer"},
      {"(2, 1) | sort", "(1, 2)"},
      {"a | reverse", "[2, 1, 3]"},
      {"(1, 2) | reverse", "(2, 1)"},
      {"a | min", "1"},
      {"a | max", "3"},
      {"[] | min is defined", "False"},
      {"[1] | min(attribute='x')", "!NotImplemented: min: attribute not implemented"},
      {"[1] | max(attribute='x')", "!NotImplemented: max: attribute not implemented"},
      {"a | unique", "!NotImplemented: Array unique builtin not implemented"},
  };
  check(rows, std::size(rows));
}

// Length counts characters, not bytes: the accented letter takes two UTF-8 bytes, so six bytes
// give 5. Stripping treats its argument as a set of characters and accepts an integer, so
// rstrip(12) takes both the 1 and the 2 off the end of '12hi21'. Doubled backslashes leave the
// escape for the template's own string parser to decode.
TEST(Builtins, StringTable) {
  // Conversions return the default when the text has no number or the number doesn't fit:
  // 3000000000 exceeds the 32-bit range and gives 0, while -2147483648 is just inside it. Base 0
  // reads the prefix, so '017' is octal, 1 * 8 + 7 = 15. An empty search string in replace matches
  // before each character and at the end, and the count limits these matches too: with 2, 'abc'
  // becomes "-a-bc".
  const Row rows[] = {
      {"e | default('d')", ""},
      {"e | default('d', true)", "d"},
      {"s | upper", "HELLO WORLD"},
      {"s | lower", "hello world"},
      {"'  x  ' | strip", "x"},
      {"'  x  ' | trim", "x"},
      {"'xxhixx'.strip('x')", "hi"},
      {"'12hi21'.rstrip(12)", "12hi"},
      {"'  hi  ' | lstrip", "hi  "},
      {"'  hi  ' | rstrip", "  hi"},
      {"'hello world' | title", "Hello World"},
      {"'aBC' | capitalize", "Abc"},
      {"'h\xC3\xA9llo' | length", "5"},
      {"s.startswith('Hell')", "True"},
      {"s.startswith('')", "True"},
      {"s.startswith(1)", "!Function 'startswith' expected value of type String, got Integer"},
      {"s.endswith('World')", "True"},
      {"'abc'.endswith('xabc')", "False"},
      {"'a b'.split()", "['a', 'b']"},
      {"'a,b,c'.rsplit(',', 1)", "['a,b', 'c']"},
      {"'a,,b'.split(',')", "['a', '', 'b']"},
      {"'a'.split('')", "!empty separator"},
      {"'hello' | replace('l', 'L')", "heLLo"},
      {"'hello' | replace('l', 'L', 1)", "heLlo"},
      {"'hello' | replace('l', 'L', count=0)", "hello"},
      {"'abc' | replace('', '-')", "-a-b-c-"},
      {"'abc' | replace('', '-', 2)", "-a-bc"},
      {"'' | replace('', '-')", "-"},
      {"'aaa' | replace('aa', 'b')", "ba"},
      {"'{}-{}'.format(1, 'b')", "1-b"},
      {"'{}'.format()", "!Function 'format' expected at least 2 arguments, got 1"},
      {"'{x}'.format(1)", "!NotImplemented: format() only supports simple '{}' placeholders"},
      {"'}'.format()", "}"},
      {"'42' | int", "42"},
      {"' 42abc' | int", "42"},
      {"'abc' | int(7)", "7"},
      {"'ff' | int(base=16)", "255"},
      {"'0x1f' | int(0, 0)", "31"},
      {"'017' | int(0, 0)", "15"},
      {"'10' | int(base=1)", "!int() base must be 0 or between 2 and 36"},
      {"'3000000000' | int", "0"},
      {"'-2147483648' | int", "-2147483648"},
      {"'2.5' | float", "2.5"},
      {"'x' | float", "0.0"},
      {"'x' | float(1.5)", "1.5"},
      {"'1e999' | float", "0.0"},
      {"'nan' | float", "nan"},
      {"s | string", "Hello World"},
      {"s[6:]", "World"},
      {"s | safe", "Hello World"},
      {"s | tojson", "\"Hello World\""},
      {"'a\\n\\nb' | indent", "a\n\n    b"},
      {"'a\\n\\nb' | indent(2, true, true)", "  a\n  \n  b"},
      {"'a\\n' | indent(blank=true)", "a\n    "},
      {"'x' | indent('> ', true)", "> x"},
      {"'x' | indent(2.5, true)", "    x"},
      {"'' | indent(first=true)", ""},
      {"s | join", "!NotImplemented: String join builtin not implemented"},
      {"5 | upper", "5"},
      {"5 | replace('5', '6')", "!Unknown (built-in) filter 'replace' for type Integer"},
      {"s | e", "!Unknown (built-in) filter 'escape' for type String"},
  };
  check(rows, std::size(rows));
}

// The string filter prints Python style with single quotes, tojson prints JSON with double quotes,
// and both follow insertion order. The pairs from items() are tuples, hence the immutable error on
// append.
TEST(Builtins, ObjectTable) {
  // dictsort returns an object, sorted by key unless by is exactly 'value'; the spelling 'VALUE'
  // falls back to keys. With b = 1 and a = 2, sorting by value and sorting by key in reverse both
  // put b first, so those two rows share one result.
  const Row rows[] = {
      {"o.get('b')", "1"},
      {"o.get('zz')", "None"},
      {"o.get('zz', 0)", "0"},
      {"o.get(1)", "!get: second argument must be a string (key)"},
      {"o.get('a', 1, 2)", "!Function 'get' expected between 2 and 3 arguments, got 4"},
      {"o.keys() | list", "['b', 'a']"},
      {"o.values() | list", "[1, 2]"},
      {"o.items() | list", "[('b', 1), ('a', 2)]"},
      {"o | items | first", "('b', 1)"},
      {"o | tojson", "{\"b\": 1, \"a\": 2}"},
      {"o | string", "{'b': 1, 'a': 2}"},
      {"o | length", "2"},
      {"o | dictsort", "{'a': 2, 'b': 1}"},
      {"o | dictsort(by='value')", "{'b': 1, 'a': 2}"},
      {"o | dictsort(reverse=true)", "{'b': 1, 'a': 2}"},
      {"o | dictsort(by='VALUE')", "{'a': 2, 'b': 1}"},
      {"{'a': 1, 'b': 'x'} | dictsort(by='value')", "!Cannot order String and Integer"},
      {"o | join", "!NotImplemented: object join not implemented"},
      {"o.items()[0].append(1)", "!Attempting to modify immutable type"},
  };
  check(rows, std::size(rows));
}

// The smallest 64-bit integer has no positive counterpart, so abs is expected to return it
// unchanged; the row builds it by subtraction because its magnitude is one more than the largest
// signed value. Conversion to int drops the fraction toward zero, so -2.7 gives -2, not -3.
TEST(Builtins, ScalarTables) {
  // None is a defined value, so default(1) leaves it alone. The sequence filters listed here treat
  // it as an empty list, but length has no None row and reports an unknown filter.
  const Row rows[] = {
      {"i | default(1)", "7"},
      {"neg | abs", "3"},
      {"nf | abs", "2.5"},
      {"(-9223372036854775807 - 1) | abs", "-9223372036854775808"},
      {"i | int", "7"},
      {"2.7 | int", "2"},
      {"-2.7 | int", "-2"},
      {"i | float", "7.0"},
      {"f | float", "2.5"},
      {"i | string", "7"},
      {"f | safe", "2.5"},
      {"f | tojson", "2.5"},
      {"b | default(0)", "True"},
      {"b | int", "1"},
      {"false | float", "0.0"},
      {"b | string", "True"},
      {"b | safe", "True"},
      {"b | tojson", "true"},
      {"n | default(1)", "None"},
      {"n | tojson", "null"},
      {"n | string", "None"},
      {"n | safe", "None"},
      {"n | items", "[]"},
      {"n | map(attribute='x')", "[]"},
      {"n | reject('odd')", "[]"},
      {"n | rejectattr('x')", "[]"},
      {"n | select('odd')", "[]"},
      {"n | selectattr('x')", "[]"},
      {"n | unique", "[]"},
      {"n | length", "!Unknown (built-in) filter 'length' for type None"},
  };
  check(rows, std::size(rows));
}

// The context has no u, so the value reaches each filter as undefined. Text filters give an empty
// string, sequence filters an empty list and counting filters 0, while first, last, min and max
// stay undefined. This lets a template chain filters on a missing variable without failing.
// Serializing is the exception, and its message carries the variable's name as a hint.
TEST(Builtins, UndefinedTable) {
  const Row rows[] = {
      {"u | default('d')", "d"},  {"u | capitalize", ""},       {"u | first is defined", "False"},
      {"u | items", "[]"},        {"u | join", ""},             {"u | last is defined", "False"},
      {"u | length", "0"},        {"u | list", "[]"},           {"u | lower", ""},
      {"u | map", "[]"},          {"u | max is defined", "False"}, {"u | min is defined", "False"},
      {"u | reject", "[]"},       {"u | rejectattr", "[]"},     {"u | replace", ""},
      {"u | reverse", "[]"},      {"u | safe", ""},             {"u | select", "[]"},
      {"u | selectattr", "[]"},   {"u | sort", "[]"},           {"u | string", ""},
      {"u | strip", ""},          {"u | sum", "0"},             {"u | title", ""},
      {"u | truncate", ""},       {"u | unique", "[]"},         {"u | upper", ""},
      {"u | wordcount", "0"},     {"u | tojson", "!Unknown (built-in) filter 'tojson' for type Undefined (hint: 'u')"},
      {"tojson(u)", "!Cannot serialize Undefined (hint: 'u') to JSON"},
  };
  check(rows, std::size(rows));
}

// Tests are called with an empty function name, so their argument errors read "Function ''" and
// also count the tested value: 1 is eq reports 1 argument of 2.
TEST(Builtins, GlobalTable) {
  setenv("TZ", "UTC", 1);  // strftime_now formats the render clock (0) in local time
  // Makes the C library take up the changed TZ before any row formats a time.
  tzset();
  // Several rows sit at the 64-bit limits. The range that starts at 9223372036854775805 with step
  // 5 must stop after one item, since the next value would overflow. The smallest integer divided
  // by -1 overflows too, and its remainder is undefined in C++, so divisibleby(-1) needs its own
  // handling. Note also that 1 is true is False, because that test wants a boolean, whereas 1 is
  // eq(1.0) compares by value.
  const Row rows[] = {
      {"raise_exception('No user message')", "!Jinja Exception: No user message"},
      {"raise_exception(1)", "!Function 'raise_exception' expected value of type String, got Integer"},
      {"namespace(a=1, b='x')", "{'a': 1, 'b': 'x'}"},
      {"namespace()", "{}"},
      {"namespace(1)", "!namespace() arguments must be kwargs"},
      {"strftime_now('%Y-%m-%d')", "1970-01-01"},
      {"strftime_now('')", ""},
      {"strftime_now(1)", "!Function 'strftime_now' expected value of type String, got Integer"},
      {"range(3) | list", "[0, 1, 2]"},
      {"range(2, 5) | list", "[2, 3, 4]"},
      {"range(5, 0, -2) | list", "[5, 3, 1]"},
      {"range(0) | list", "[]"},
      {"range(3, 1) | list", "[]"},
      {"range(1, 2, 0)", "!range() step argument must not be zero"},
      {"range('3')", "!Function 'range' expected value of type Integer, got String"},
      {"range(1, 2, 3, 4)", "!Function 'range' expected between 1 and 3 arguments, got 4"},
      {"range(9223372036854775805, 9223372036854775807, 5) | list", "[9223372036854775805]"},
      {"tojson([1, 'a'])", "[1, \"a\"]"},
      {"true is boolean", "True"},
      {"range is callable", "True"},
      {"-3 is odd", "True"},
      {"0 is even", "True"},
      {"2.0 is even", "!Function '' expected value of type Integer, got Float"},
      {"1 is true", "False"},
      {"false is false", "True"},
      {"10 is divisibleby(5)", "True"},
      {"-9 is divisibleby(3)", "True"},
      {"10 is divisibleby(0)", "!divisibleby() divisor must not be zero"},
      {"(-9223372036854775807 - 1) is divisibleby(-1)", "True"},
      {"s is string", "True"},
      {"true is integer", "False"},
      {"1.0 is float", "True"},
      {"true is number", "False"},
      {"'abc' is iterable", "True"},
      {"{} is iterable", "False"},
      {"zz is sequence", "True"},
      {"o is mapping", "True"},
      {"'hello' is lower", "True"},
      {"'123' is lower", "False"},
      {"'HeLLO' is upper", "False"},
      {"n is none", "True"},
      {"n is defined", "True"},
      {"zz is undefined", "True"},
      {"1 is eq(1.0)", "True"},
      {"1 is equalto(2)", "False"},
      {"2 is ge(2)", "True"},
      {"1 is gt(1.5)", "False"},
      {"'b' is greaterthan('a')", "True"},
      {"1 is lt('a')", "!Cannot order Integer and String"},
      {"1 is lessthan(2)", "True"},
      {"1 is ne(2)", "True"},
      {"1 is eq", "!Function '' expected between 2 and 2 arguments, got 1"},
      {"2 is in([1, 2])", "True"},
      {"'2' is in([1, 2])", "False"},
      {"x is in(zz)", "False"},
      {"'' is in('x')", "True"},
      {"'k' is in({'k': 1})", "True"},
      {"n is in(n)", "!'in' test expects iterable as first argument, got None"},
      {"'odd' is test", "True"},
      {"'Odd' is test", "False"},
      {"1 is test", "!Function '' expected value of type String, got Integer"},
      {"1 is sameas(1)", "!NotImplemented: sameas test not implemented"},
      {"1 is escaped", "!NotImplemented: escaped test not implemented"},
      {"1 is filter", "!NotImplemented: filter test not implemented"},
      {"1 is le(2)", "!Unknown test 'le'"},
  };
  check(rows, std::size(rows));
}

// The zone is 5 hours 30 minutes ahead of UTC, so 22:13 becomes 03:43 on the next day. Both the
// date and the minutes would be wrong if the clock were formatted in UTC, and a real clock reading
// would not match at all.
TEST(Builtins, StrftimeUsesTheRenderClockInLocalTime) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const text::JinjaTemplate t("{{ strftime_now('%Y-%m-%d %H:%M') }}", "t");
  text::TemplateRenderOptions options;
  options.now = 1700000000;  // 2023-11-14 22:13:20 UTC
  const auto out = t.render(ordered_json::object(), options);
  EXPECT_EQ(out.text, "2023-11-15 03:43");
  ASSERT_EQ(out.input_spans.size(), 1u);
  // TZ belongs to the whole process, so leaving it set would make later tests format times for
  // this zone.
  unsetenv("TZ");
  tzset();
}

TEST(Builtins, SortingIsStableAndTotal) {
  // NaNs and equal keys in a list long enough for the library sort's
  // partitioning: a non-strict ordering would be undefined behaviour.
  std::string floats = "[";
  // The 13 multiples of 5 below 64 become NaN; the other 51 items take one of eleven values from
  // 0.5 to 10.5, so many are equal. The name n stands for NaN, which the template sets from 'nan'
  // | float.
  for (int i = 0; i < 64; ++i) floats += (i % 5 == 0 ? "n, " : std::to_string((i * 37) % 11) + ".5, ");
  // The last item closes the list, as each earlier one ends in a comma; that makes 65 items.
  floats += "1]";
  const std::string source = "{% set n = 'nan' | float %}{{ " + floats + " | sort | join(',') }}";
  const std::string sorted = testing::render(source);
  // NaNs sort after every number. Thirteen of them joined by commas take 13 * 3 + 12 = 51
  // characters, which is what 4 * 13 - 1 counts back from the end.
  EXPECT_EQ(sorted.substr(sorted.size() - 4 * 13 + 1), "nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan");
  // Rendering the same source again must give the same order.
  EXPECT_EQ(testing::render(source), sorted);
  // Equal keys keep their input order.
  EXPECT_EQ(testing::render("{{ [{'k': 1, 'v': 'a'}, {'k': 0, 'v': 'b'}, {'k': 1, 'v': 'c'}, {'k': 0, 'v': 'd'}]"
                            " | sort(attribute='k') | map(attribute='v') | join }}"),
            "bdac");
  // Here b and a tie on 1 and stay in insertion order, although a comes first alphabetically.
  EXPECT_EQ(testing::render("{{ {'b': 1, 'a': 1, 'c': 0} | dictsort(by='value') }}"), "{'c': 0, 'b': 1, 'a': 1}");
  // Integers beyond 2^53 order by their value, not as infinite doubles.
  EXPECT_EQ(testing::render("{{ 9007199254740993 > 9007199254740992 }} {{ 9223372036854775807 > 9007199254740993 }}"
                            " {{ [9223372036854775807, 9007199254740993, 1.5] | sort }} "
                            "{{ 9007199254740993 is gt(9007199254740992.0) }}"),
            "True True [1.5, 9007199254740993, 9223372036854775807] True");
}

// Guards the lookup tables themselves, apart from what the builtins return.
TEST(Builtins, TableShapes) {
  // Repeated names keep their first row: these bodies are reachable.
  EXPECT_EQ(testing::render("{{ {'a': 1} | tojson }}{{ x | default('d') }}"), "{\"a\": 1}d");
  // These sizes are exact, so adding or removing a name in a table means updating its number here,
  // and ideally a row in the matching table test above.
  EXPECT_EQ(global_builtins().size(), 37u);
  EXPECT_EQ(array_builtins().size(), 21u);
  EXPECT_EQ(string_builtins().size(), 23u);
  EXPECT_EQ(object_builtins().size(), 9u);
  EXPECT_EQ(undefined_builtins().size(), 28u);
  // Tests are stored under the prefix test_is_. The absence of this entry is what makes 1 is le(2)
  // report an unknown test in the global rows, so the two expectations must change together.
  EXPECT_EQ(global_builtins().count("test_is_le"), 0u);
}

}  // namespace
}  // namespace drelix::jinja
