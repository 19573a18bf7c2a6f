// tojson against Python's json.dumps (as chat templates configure it) over a
// table of values and options, and the input-flag and tag rules of its result.
#include <gtest/gtest.h>

#include "jinja/oracle.h"
#include "jinja/render_helpers.h"

namespace drelix::jinja {
namespace {

using nlohmann::ordered_json;

// Context shared by the comparison cases. Keys are deliberately out of alphabetical order ("b"
// before "a"), so sorted and unsorted output differ. Keep floats from 1e15 up to 1e16 out of this
// table: their text differs from Python's and would break the comparison.
ordered_json json_values() {
  return ordered_json::parse(R"({
    "obj": {"b": 1, "a": [1, 2], "c": {"z": null, "y": true}, "é": "ünï", "e": [], "f": {}},
    "floats": [1.0, 2.5, 0.1, 1e20, 1e16, 123456789.0, 1e-7, 0.0001, -0.0, 3.14159, 1.7976931348623157e308,
               5e-324, 100.0, 12345678901234567890.0],
    "ints": [0, -1, 9223372036854775807, -9223372036854775808],
    "text": "quote\" backslash\\ tab\t nl\n ctrl\u0001 del\u007f slash/ é 𝄞 \u2028",
    "mixed": [null, true, false, "x", 1, 1.5, {"k": [{}]}]
  })");
}

// The expected text is not written down here: Python renders the same templates with the same
// context, and both results must match byte for byte. The last two expressions have no filter and
// compare the plain printed form of lists.
TEST(ToJson, MatchesPythonJsonDumps) {
  const char* const expressions[] = {
      "obj | tojson",
      "obj | tojson(indent=2)",
      "obj | tojson(indent=0)",
      "obj | tojson(indent=4, sort_keys=true)",
      "obj | tojson(separators=(',', ':'))",
      "obj | tojson(separators=[',', ': '], indent=1)",
      "obj | tojson(ensure_ascii=true)",
      "obj | tojson(sort_keys=true)",
      "floats | tojson",
      "ints | tojson",
      "text | tojson",
      "text | tojson(ensure_ascii=true)",
      "mixed | tojson",
      "mixed | tojson(indent=3)",
      "[] | tojson(indent=4)",
      "{} | tojson(indent=4)",
      "('a', 1) | tojson",
      "('nan' | float) | tojson",
      "('inf' | float) | tojson",
      "('-inf' | float) | tojson",
      "{1: 'a', true: 'b', none: 'c'} | tojson",
      "{2.5: 1} | tojson",
      "floats",
      "ints",
  };
  std::vector<testing::OracleCase> cases;
  for (const char* e : expressions) cases.push_back({std::string("{{ ") + e + " }}", json_values()});
  const auto python = testing::run_jinja2(cases);
  // An empty result means Python could not be run, so the case is skipped instead of failed.
  if (python.empty()) GTEST_SKIP() << "the test venv with jinja2 is not available";
  // The loop below indexes both lists together, so their sizes must agree first.
  ASSERT_EQ(python.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(python[i].ok) << expressions[i] << ": " << python[i].text;
    EXPECT_EQ(testing::render(cases[i].template_source, cases[i].context), python[i].text) << expressions[i];
  }
}

// Numbers take the JSON library's shortest text, which switches to exponent
// form one decade earlier than Python's repr.
TEST(ToJson, FloatTextFollowsTheJsonLibrary) {
  EXPECT_EQ(testing::render("{{ x | tojson }} {{ x }}", {{"x", 1e15}}), "1e+15 1e+15");  // Python: 1000000000000000.0
  // From 1e16 on, Python switches to exponent form too, and both agree again.
  EXPECT_EQ(testing::render("{{ x | tojson }}", {{"x", 1e16}}), "1e+16");
}

TEST(ToJson, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{ {(1, 2): 1} | tojson }}", "Invalid JSON object key: Tuple"},
      {"{{ {'a': 1, 1: 2} | tojson(sort_keys=true) }}", "Cannot order Integer and String"},
      {"{{ [x] | tojson }}", "Cannot serialize Undefined (hint: 'x') to JSON"},
      {"{% set ns = namespace() %}{% set ns.self = ns %}{{ ns | tojson }}",
       "Circular value cannot be serialized to JSON"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_EQ(testing::error_reason(testing::render_error(source)), message) << source;
  }
  // The same list twice side by side is no cycle. The check has to look at the containers still
  // open around a value, not at everything already visited.
  EXPECT_EQ(testing::render("{% set l = [1] %}{{ [l, l] | tojson }}"), "[[1], [1]]");
  // A float or boolean indent is not taken as a width; the output stays on one line.
  EXPECT_EQ(testing::render("{{ {'a': 1} | tojson(indent=2.0) }}|{{ [1] | tojson(indent=true) }}"),
            "{\"a\": 1}|[1]");
}

TEST(ToJson, ResultIsInputAndCarriesTags) {
  // The template has no context data at all, yet the serialized text still counts as input.
  const auto literal = testing::render_output("{{ {'a': 'b'} | tojson }}", {});
  ASSERT_EQ(literal.input_spans.size(), 1u);
  const text::TemplatePathTag tags[] = {{"/tools/0", 11}, {"/messages/0/content", 12}};
  text::TemplateRenderOptions options;
  // The options hold a pointer to the local array, so it must outlive the render call, and the
  // count must match its length.
  options.tagged_paths = tags;
  options.tagged_path_count = 2;
  const ordered_json context = {{"tools", {{{"name", "t"}}}}, {"messages", {{{"content", "hi"}}}}};
  const auto out =
      testing::render_output("{{ tools[0] | tojson }}|{{ messages[0].content | tojson }}", context, options);
  ASSERT_EQ(out.tagged_spans.size(), 2u);
  EXPECT_EQ(out.tagged_spans[0].tag, 11);
  EXPECT_EQ(out.text.substr(out.tagged_spans[0].begin, out.tagged_spans[0].end - out.tagged_spans[0].begin),
            "{\"name\": \"t\"}");
  // Serialized text is not a byte-for-byte copy of the tagged value (quotes are added, for
  // instance), so the span keeps its tag but has no source offset.
  EXPECT_FALSE(out.tagged_spans[0].offset.has_value());
  EXPECT_EQ(out.tagged_spans[1].tag, 12);
  EXPECT_FALSE(out.tagged_spans[1].offset.has_value());
}

}  // namespace
}  // namespace drelix::jinja
