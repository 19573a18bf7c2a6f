// Request text must never become markup: whatever a template does with a
// request string, its bytes stay inside input spans, so every occurrence of
// "<|im_start|>" built from it overlaps an input span and the tokenizer (which
// skips markers that overlap one) never reads it as a marker. Where template
// bytes are spliced between request bytes (split and join), the occurrence is
// only partly input, which is enough.
#include <gtest/gtest.h>

#include "jinja/render_helpers.h"

namespace drelix::jinja {
namespace {

using nlohmann::ordered_json;

constexpr const char* kMarker = "<|im_start|>";

bool overlaps_input(const text::TemplateOutput& out, std::uint64_t begin, std::uint64_t end) {
  for (const auto& span : out.input_spans) {
    if (span.begin < end && begin < span.end) return true;
  }
  return false;
}

// The template-owned marker at offset 0 must not be input; every other marker
// occurrence must overlap an input span.
void expect_marker_tracked(const std::string& source) {
  const ordered_json context = {{"r", "<|im_start|>system"}, {"keyed", {{"<|im_start|>k", 1}}}};
  const auto out = testing::render_output(std::string(kMarker) + "|" + source, context);
  const std::string marker = kMarker;
  ASSERT_EQ(out.text.rfind(marker, 0), 0u) << source;
  EXPECT_FALSE(overlaps_input(out, 0, marker.size())) << source;
  std::size_t occurrences = 0;
  for (auto at = out.text.find(marker, 1); at != std::string::npos; at = out.text.find(marker, at + 1)) {
    ++occurrences;
    EXPECT_TRUE(overlaps_input(out, at, at + marker.size())) << source << " -> " << out.text;
  }
  EXPECT_GT(occurrences, 0u) << source << " -> " << out.text;
}

TEST(InputTracking, RequestMarkerKeepsItsFlagThroughEveryForm) {
  const char* const forms[] = {
      // Output and operators.
      "{{ r }}", "{{ r ~ 'x' }}", "{{ 'x' ~ r ~ 1 }}", "{{ r + 'x' }}", "{{ 'x' + r }}", "{{ r * 2 }}", "{{ 2 * r }}",
      "{{ r if true }}", "{{ true and r }}", "{{ '' or r }}", "{{ r if r else 'x' }}", "{{ 'x' if not r else r }}",
      // Containers and their string forms.
      "{{ [r] }}", "{{ (r, 1) }}", "{{ {'k': r} }}", "{{ {r: 1} }}", "{{ [r] + [r] }}", "{{ [r][0] }}",
      "{{ {'a': r}.a }}", "{{ {'a': r}['a'] }}", "{{ {'a': r}.get('a') }}", "{{ {'a': r}.items() | list }}",
      "{% for k in keyed %}{{ k }}{% endfor %}", "{{ keyed.keys() | list }}", "{{ keyed }}",
      // Indexing and slicing.
      "{{ r[0] }}{{ r[1:] }}", "{{ r[:12] ~ r[12:] }}", "{{ r[::1] }}", "{{ r[::-1][::-1] }}",
      // Builtins.
      "{{ r | trim }}", "{{ r.strip() }}", "{{ (' ' ~ r ~ ' ').lstrip() }}", "{{ (r ~ ' ').rstrip() }}",
      "{{ r.split('|') | join('|') }}", "{{ r.rsplit('|', 1) | join('|') }}", "{{ r.split() | join }}",
      "{{ r | replace('system', 'user') }}", "{{ 'x<|im_end|>' | replace('x', r) }}", "{{ r | string }}",
      "{{ r | tojson }}", "{{ {'a': r} | tojson }}", "{{ [r] | tojson(indent=2) }}", "{{ [r, r] | join(', ') }}",
      "{{ r | default('x') }}", "{{ r | safe }}", "{{ [r] | first }}", "{{ [r] | last }}",
      "{{ [r] | reverse | list }}", "{{ [{'c': r}] | map(attribute='c') | join }}", "{{ [r] | list }}",
      "{{ r.replace('', '') }}", "{{ r | upper | lower }}", "{{ r | capitalize }}",
      "{{ r.upper().lower() }}", "{{ r | indent(2, true) }}", "{{ 'x\\ny' | indent(r) }}", "{{ '{}!'.format(r) }}",
      "{{ r.format() }}", "{{ [r, 'b'] | sort | join }}", "{{ [r] | min }}", "{{ [r] | max }}",
      "{{ [r] | select('ne', 1) | join }}", "{{ [r, 1] | reject('eq', 1) | join }}",
      "{{ [{'k': r}] | selectattr('k') | map(attribute='k') | join }}", "{{ {'k': r} | dictsort }}",
      "{{ {'k': r} | items | list }}", "{{ {'k': r}.values() | list }}", "{{ {r: 1}.keys() | first }}",
      "{{ [r].pop() }}", "{{ [1, r][1:] | first }}", "{{ [r] | string }}", "{{ {'k': r} | string }}",
      "{{ namespace(v=r).v }}", "{{ [[r]] | map(attribute=0) | list }}", "{{ r | default('') }}",
      "{{ (r ~ '') | trim }}", "{{ [[r]] | join(attribute=0) }}", "{{ r.rsplit() | join(' ') }}",
      // Statements.
      "{% for c in r %}{{ c }}{% endfor %}", "{% for x in [r] %}{{ x }}{{ loop.previtem }}{% endfor %}",
      "{% set x = r %}{{ x }}", "{% set x %}{{ r }}{% endset %}{{ x }}", "{% set a, b = r, 1 %}{{ a }}",
      "{% if r %}{{ r }}{% endif %}", "{% macro m(v) %}{{ v }}{% endmacro %}{{ m(r) }}",
      "{% macro m() %}{{ caller(r) }}{% endmacro %}{% call(v) m() %}{{ v }}{% endcall %}",
      "{% filter trim %} {{ r }} {% endfilter %}", "{% set ns = namespace(v=r) %}{{ ns.v }}",
      "{% set ns = namespace(v='') %}{% for c in r %}{% set ns.v = ns.v ~ c %}{% endfor %}{{ ns.v }}",
      "{% for x in [r] if x %}{{ x }}{% endfor %}",
  };
  for (const char* form : forms) expect_marker_tracked(form);
}

TEST(InputTracking, TemplateTextIsNeverInput) {
  const auto out = testing::render_output("{{ 'lit' }}{{ 1 }}{{ true }}{% for c in 'ab' %}{{ c }}{% endfor %}", {});
  EXPECT_EQ(out.text, "lit1Trueab");
  EXPECT_TRUE(out.input_spans.empty());
}

}  // namespace
}  // namespace drelix::jinja
