/*
 * Renders whole templates and checks the text, the input and tagged spans, the error messages, the
 * interrupt hook and the limits on size, depth and work. Most tests go through the shared helpers,
 * which compile under the name t, so error texts start with "t: ". The last two tests run the same
 * helpers on a thread with a small stack and pass their result back through small_stack_error.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "jinja/render_helpers.h"
#include "support/address_sanitizer.h"

namespace drelix::jinja {
namespace {

using nlohmann::ordered_json;
using testing::error_reason;
using testing::render;
using testing::render_error;
using testing::render_output;

struct Cancelled {};  // deliberately not a std::exception

TEST(Render, ContextMustBeAnObjectAndHookIsNotCalled) {
  int calls = 0;
  text::TemplateRenderOptions options;
  options.interrupt_check = [&] { ++calls; };
  const text::JinjaTemplate t("x", "t");
  // The context is checked before the first hook call, so the counter stays at 0, and the message
  // comes without the template name.
  for (const auto& bad : {ordered_json::array(), ordered_json("s")}) {
    try {
      t.render(bad, options);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Template context must be an object");
    }
  }
  EXPECT_EQ(calls, 0);
}

TEST(Render, SourceConventions) {
  EXPECT_EQ(render("a\n"), "a");
  EXPECT_EQ(render("a\r\nb"), "a\nb");
  EXPECT_EQ(render("{{ none }}{{ {'a': 1} }}{{ x }}"), "None{'a': 1}");
  const std::string bad_utf8 = render_error("ok \xFF");
  EXPECT_EQ(bad_utf8, "t: invalid UTF-8 in chat template: Invalid UTF-8 string");
  EXPECT_EQ(render_error("{% for x in y %}{{ x.a.b() }}{% endfor %}", {{"y", {1}}}).substr(0, 3), "t: ");
}

TEST(Render, InputSpansFollowTrustedKeys) {
  const std::string trusted[] = {"bos"};
  text::TemplateRenderOptions options;
  // The options hold a plain pointer and a count, so the array must outlive the render and the
  // count must match it.
  options.trusted_keys = trusted;
  options.trusted_key_count = 1;
  const ordered_json context = {{"bos", "<s>"}, {"a", "xy"}, {"b", "zw"}, {"empty", ""}};
  const auto out = render_output("{{ bos }}{{ a }}{{ b }}-{{ a }}{{ empty }}", context, options);
  // The trusted bos fills bytes 0 to 2 and gets no span. The values of a and b touch, so they
  // merge into one span from 3 to 7; the template's dash at 7 separates the next, from 8 to 10.
  // The empty string adds none.
  EXPECT_EQ(out.text, "<s>xyzw-xy");
  ASSERT_EQ(out.input_spans.size(), 2u);
  EXPECT_EQ(out.input_spans[0].begin, 3u);
  EXPECT_EQ(out.input_spans[0].end, 7u);
  EXPECT_EQ(out.input_spans[1].begin, 8u);
  EXPECT_EQ(out.input_spans[1].end, 10u);
}

TEST(Render, TaggedSpansCarryOffsets) {
  // Paths are JSON pointers, where ~1 stands for a slash and ~0 for a tilde. The first pointer
  // appears twice to fix which tag wins.
  const text::TemplatePathTag tags[] = {
      {"/messages/0/content", 5}, {"/messages/0/content", 7}, {"/messages/1/content", 9}, {"/obj/a~1b~0c", 3}};
  text::TemplateRenderOptions options;
  options.tagged_paths = tags;
  options.tagged_path_count = 4;
  const ordered_json context = {{"messages", {{{"content", "hello world"}}, {{"content", ""}}}},
                                {"obj", {{"a/b~c", "k"}}}};
  const auto out = render_output(
      "[{{ messages[0].content[6:] }}|{{ messages[1].content }}|{{ messages[0].content }}|{{ obj['a/b~c'] }}]",
      context, options);
  EXPECT_EQ(out.text, "[world||hello world|k]");
  ASSERT_EQ(out.tagged_spans.size(), 4u);
  // A slice keeps the first tag given for the pointer and its offset inside the value.
  EXPECT_EQ(out.tagged_spans[0].tag, 5);
  // The opening bracket takes byte 0, so world covers 1 to 6. Its offset is 6 because the slice
  // skips the six bytes of "hello ".
  EXPECT_EQ(out.tagged_spans[0].begin, 1u);
  EXPECT_EQ(out.tagged_spans[0].end, 6u);
  EXPECT_EQ(out.tagged_spans[0].offset, std::optional<std::uint64_t>(6));
  // An empty tagged string still reports a span.
  EXPECT_EQ(out.tagged_spans[1].tag, 9);
  // Input spans leave out empty strings, but here the place of the empty value is kept, with begin
  // equal to end.
  EXPECT_EQ(out.tagged_spans[1].begin, out.tagged_spans[1].end);
  EXPECT_EQ(out.tagged_spans[2].offset, std::optional<std::uint64_t>(0));
  // A key with a slash and a tilde is found under its escaped pointer.
  EXPECT_EQ(out.tagged_spans[3].tag, 3);
  // The tilde has to be escaped before the slash. The other way round, the ~1 made from the slash
  // would itself be escaped to ~01.
  EXPECT_EQ(text::escape_json_pointer_segment("a/b~c"), "a~1b~0c");
  std::string replaced = "a~b~";
  // The replacement contains the search text, so the search must go on behind what was inserted;
  // starting at the same place again would never end.
  text::replace_all(replaced, "~", "~0");
  EXPECT_EQ(replaced, "a~0b~0");
}

TEST(Render, IntegerConversionLimits) {
  EXPECT_EQ(render("{{ x }}", ordered_json::parse(R"({"x": 9223372036854775807})")), "9223372036854775807");
  // One above the int64 maximum still parses as an unsigned JSON number, and must be refused
  // rather than wrap to a negative value.
  EXPECT_EQ(render_error("{{ x }}", ordered_json::parse(R"({"x": 9223372036854775808})")),
            "t: Template integer exceeds int64");
}

TEST(Render, ContextNestingIsBounded) {
  // The JSON library accepts these 2000 levels, so the error has to come from the engine.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_NE(render_error("{{ x }}", {{"x", ordered_json::parse(deep)}}).find("nesting exceeds"), std::string::npos);
}

TEST(Render, ContextMemberReplacesPredefinedVariable) {
  // Replacing True leaves the lower-case true alone: the two are separate variables.
  EXPECT_EQ(render("{{ True }}|{{ true }}|{{ none is none }}", {{"True", 0}}), "0|True|True");
}

TEST(Render, InterruptCheckCallsAndPropagation) {
  // Before, every 256 node executions, and after.
  int calls = 0;
  text::TemplateRenderOptions options;
  options.interrupt_check = [&] { ++calls; };
  render_output("{% for i in range(100) %}{{ i }}{% endfor %}", {}, options);
  // This is a lower bound: 100 * 2 / 256 is 0 in integer division, so at least the calls before
  // and after are required.
  EXPECT_GE(calls, 2 + 100 * 2 / 256);

  for (int throw_at : {1, 2, 3}) {
    int seen = 0;
    // The hook refers to a counter that lives for one round, so it is set anew in each round
    // before anything renders.
    options.interrupt_check = [&] {
      if (++seen == throw_at) throw Cancelled{};
    };
    const std::string source = throw_at == 3 ? "x" : "{% for i in range(1000) %}{{ i }}{% endfor %}";
    // throw_at 3 on a tiny template: before (1), after (2) only, so no throw.
    if (throw_at == 3) {
      EXPECT_NO_THROW(render_output(source, {}, options));
      EXPECT_EQ(seen, 2);
    } else {
      EXPECT_THROW(render_output(source, {}, options), Cancelled) << throw_at;
    }
  }
  // A std::exception from the hook also arrives unchanged, without prefix.
  int seen = 0;
  options.interrupt_check = [&] {
    if (++seen == 2) throw std::runtime_error("expired");
  };
  try {
    // A loop of 1000 rounds runs more than 256 nodes, so the second call falls inside the render,
    // where a decorated message would betray a handler that wrapped the exception.
    render_output("{% for i in range(1000) %}{{ i }}{% endfor %}", {}, options);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "expired");
  }
}

TEST(Render, ErrorDecoration) {
  const std::string message = render_error("a\nb\n  {{ x.y.z() }}");
  // Column 11 is the opening parenthesis of the call, counted from 1. Its offset in the source is
  // 4 + 10 = 14, and three dots make 17 spaces before the caret. The literal is split in front of
  // b because b is a hex digit and would extend the escape.
  EXPECT_EQ(message,
            "t: \n------------\nWhile executing CallExpression at line 3, column 11 in source:\n"
            "...a\xE2\x86\xB5" "b\xE2\x86\xB5  {{ x.y.z() }}...\n"
            "                 ^\nError: Callee is not a function: got Undefined (hint: 'object_property')");
  EXPECT_EQ(render_error("{{ raise_exception('no ' ~ 'tools') }}").substr(0, 4), "t: \n");
  EXPECT_NE(render_error("{{ raise_exception('no tools') }}").find("Error: Jinja Exception: no tools"),
            std::string::npos);
  // This error and the next carry the template name but no position block, unlike the failed calls
  // above.
  EXPECT_EQ(render_error("{% break %}"), "t: Break statement executed");
  EXPECT_EQ(render_error("{{ x | unique }}", {{"x", {1}}}), "t: NotImplemented: Array unique builtin not implemented");
}

TEST(Render, ExecutionAndMacroRecursionAreBounded) {
  EXPECT_NE(render_error("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}").find("nesting exceeds"),
            std::string::npos);
  // The additions nest to the left about 200 levels deep, which must still parse and run; the
  // bound may not reject ordinary long expressions.
  std::string chain = "{{ 1";
  for (int i = 0; i < 200; ++i) chain += " + 1";
  EXPECT_EQ(render(chain + " }}"), "201");
}

TEST(Render, OutputSizeOfRepetitionIsBounded) {
  // These sizes have to be refused from the numbers alone, since building two trillion bytes first
  // would exhaust memory.
  EXPECT_NE(render_error("{{ 'ab' * 1000000000000 }}").find("String repetition exceeds"), std::string::npos);
  EXPECT_NE(render_error("{{ range(1000000000000) | length }}").find("range() result exceeds"), std::string::npos);
  // Eight bytes reach 2^28 after 25 doublings, so 40 rounds are sure to pass the limit.
  EXPECT_NE(render_error("{% set ns = namespace(s='xxxxxxxx') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}"
                         "{% endfor %}")
                .find("Template string exceeds 268435456 bytes"),
            std::string::npos);
  EXPECT_NE(render_error("{{ 'x' | indent(1000000000000) }}").find("indent() width exceeds"), std::string::npos);
  // One million elements are allowed. Two doublings give 4000000, still below 4194304, and the
  // third goes over.
  EXPECT_NE(render_error("{% set ns = namespace(l=range(1000000)) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}"
                         "{% endfor %}")
                .find("Template array exceeds 4194304 elements"),
            std::string::npos);
}

// Each level holding the previous one twice: 2^40 containers behind 40
// values. Printing, serialising, comparing or hashing it must stop early.
TEST(Render, SharedSubvaluesCannotMultiplyWork) {
  const std::string build =
      "{% set ns = namespace(l=[1], t=(1, 2)) %}{% for i in range(40) %}{% set ns.l = [ns.l, ns.l] %}"
      "{% set ns.t = (ns.t, ns.t) %}{% endfor %}";
  // The depth of 40 is harmless, so a nesting check alone would not stop these. Each level doubles
  // the containers visited, and the count passes 2^22 long before the walk is done.
  for (const char* use : {"{{ ns.l }}", "{{ ns.l | tojson }}", "{{ ns.t == ns.t }}", "{{ {ns.t: 1} }}"}) {
    EXPECT_EQ(error_reason(render_error(build + use)), "Value visits exceed 4194304 containers") << use;
  }
  EXPECT_EQ(error_reason(render_error("{{ [1] | tojson(indent=2000000000) }}")),
            "Template string exceeds 268435456 bytes");
  EXPECT_EQ(error_reason(render_error("{{ range(1000000) | tojson(separators=('x' * 1000, ':')) }}")),
            "Template string exceeds 268435456 bytes");
  // The two brackets, two newlines, the digit and 3000 spaces add up to 3005.
  EXPECT_EQ(render("{{ [1] | tojson(indent=3000) | length }}"), "3005");  // as json.dumps
}

}  // namespace
}  // namespace drelix::jinja

namespace drelix::jinja {
namespace {

// Runs fn on a thread with a 1 MiB stack (the default main-thread stack on
// Windows), so that unbounded recursion would crash the test. AddressSanitizer
// makes every frame several times larger, so its builds get 4 MiB.
std::size_t small_stack_bytes() {
  return drelix::testing::address_sanitizer_runs() ? std::size_t{4} << 20 : std::size_t{1} << 20;
}

// Takes a plain function pointer because a pthread passes on a single void pointer, so the lambdas
// given here cannot capture. An exception that leaves fn would end the program; render_error()
// turns standard ones into text.
void on_small_stack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, small_stack_bytes());
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* arg) -> void* {
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
  }, reinterpret_cast<void*>(fn)), 0);
  // Joining makes the thread's write to small_stack_error visible to the caller, so the string
  // needs no lock.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string small_stack_error;

TEST(Render, DeepTemplatesFailCleanlyOnASmallStack) {
  on_small_stack([] {
    // Each macro level goes through a loop, an if, a filter and nested parentheses, so it uses
    // many stack frames. The bound must trigger before they fill the stack.
    small_stack_error = render_error(
        "{% macro f(n) %}{% for i in [n] %}{% if true %}{{ f(((((i + 1))))) | trim }}{% endif %}{% endfor %}"
        "{% endmacro %}{{ f(0) }}");
  });
  EXPECT_NE(small_stack_error.find("nesting exceeds"), std::string::npos) << small_stack_error;
  // Combines two depths that are each allowed, 120 parentheses around a value of 500 levels; both
  // together must still fit the stack.
  on_small_stack([] {
    small_stack_error = render_error("{{ " + std::string(120, '(') + "[x]" + std::string(120, ')') + " }}",
                                     {{"x", ordered_json::parse(std::string(500, '[') + std::string(500, ']'))}});
  });
  EXPECT_EQ(small_stack_error, "<no error>");
  // A context value of 512 levels is accepted, and both serialising and printing it have to get by
  // on this stack.
  on_small_stack([] {
    small_stack_error = render_error("{{ x | tojson }}{{ x }}",
                                     {{"x", ordered_json::parse(std::string(512, '[') + std::string(512, ']'))}});
  });
  EXPECT_EQ(small_stack_error, "<no error>");
  // Here 250 pairs fail although the bound is 256, so the parentheses are not the only levels that
  // count.
  on_small_stack([] {
    small_stack_error = render_error("{{ " + std::string(250, '(') + "1" + std::string(250, ')') + " }}");
  });
  EXPECT_NE(small_stack_error.find("nesting exceeds"), std::string::npos) << small_stack_error;
}

// A loop can nest values far deeper than any context value: releasing them
// must not recurse, and hashing or comparing them must fail cleanly.
TEST(Render, DeepBuiltValuesAreReleasedAndComparedOnASmallStack) {
  on_small_stack([] {
    // The chains link through a list, a bound append function and an object. Each kind of owner
    // has to release 200000 levels without recursion, also where the link is hidden inside a
    // function value.
    small_stack_error = render_error(
        "{% set ns = namespace(a=[], f=[], t=1, o={}) %}{% for i in range(200000) %}{% set ns.a = [ns.a] %}"
        "{% set ns.f = [ns.f.append] %}{% set ns.o = {'k': ns.o} %}{% endfor %}done");
  });
  EXPECT_EQ(small_stack_error, "<no error>");
  // The first row compares a value with itself and still expects the error, so equality may not be
  // decided by identity alone. The other two reach the limit by hashing a key and by the in test.
  const char* const comparisons[] = {"{{ ns.t == ns.t }}", "{{ {ns.t: 1} }}", "{{ ns.t is in([ns.t]) }}"};
  for (const char* comparison : comparisons) {
    // Static, so that the lambda below can read it without a capture and still convert to a
    // function pointer.
    static std::string source;
    source = std::string("{% set ns = namespace(t=1) %}{% for i in range(200000) %}{% set ns.t = (ns.t, 1) %}"
                         "{% endfor %}") + comparison;
    on_small_stack([] { small_stack_error = render_error(source); });
    EXPECT_NE(small_stack_error.find("Value nesting exceeds 512 levels"), std::string::npos) << comparison;
  }
}

}  // namespace
}  // namespace drelix::jinja
