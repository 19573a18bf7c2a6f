/*
 * Arguments arrive as one list in which position 0 is the value a filter or test is applied to,
 * and each body checks count and class before reading value fields directly. The require functions
 * supply those class checks to the other builtin bodies as well. The `in` operators reach
 * test_is_in through the global table by way of call_in_test, so operator and named test share one
 * implementation. Slice and range build their arrays step by step, calling the hook before each
 * element and guarding the index against overflow.
 */
#include <ctime>
#include <limits>
#include <stdexcept>

#include "jinja/builtins.h"
#include "jinja/compare.h"
#include "jinja/context.h"
#include "jinja/exceptions.h"
#include "jinja/limits.h"
#include "jinja/unicode.h"

namespace drelix::jinja {
namespace {

[[noreturn]] void wrong_class(const std::string& name, const char* expected, const value& v) {
  throw std::runtime_error("Function '" + name + "' expected value of type " + expected + ", got " + v->type_name());
}

// An omitted bound stays distinct from 0, so the slicing code can pick the end that suits the
// direction of the step.
std::optional<std::int64_t> optional_index(const value& v) {
  if (v->is_undefined() || v->is_none()) return std::nullopt;
  return v->as_int();
}

}  // namespace

void require_array(const std::string& name, const value& v) {
  if (!is_array(v)) wrong_class(name, "Array", v);
}
void require_int(const std::string& name, const value& v) {
  if (!is_int(v)) wrong_class(name, "Integer", v);
}
void require_string(const std::string& name, const value& v) {
  if (!is_string(v)) wrong_class(name, "String", v);
}
void require_object(const std::string& name, const value& v) {
  if (!is_object(v)) wrong_class(name, "Object", v);
}

// The default replaces an undefined value, and with `boolean` set also a defined one that converts
// to false. Without a default argument the replacement is a string value from make_string().
value builtin_default(const func_args& args) {
  args.ensure_count(1, 3);
  const value v = args.get_pos(0);
  bool use_default = v->is_undefined();
  if (!use_default) {
    const value boolean = args.get_kwarg_or_pos("boolean", 2);
    use_default = boolean->as_bool() && !v->as_bool();
  }
  return use_default ? args.get_pos_or(1, make_string()) : v;
}

value builtin_slice(const func_args& args) {
  args.ensure_count(4, 4);
  const value v = args.get_pos(0);
  const auto start = optional_index(args.get_pos(1));
  const auto stop = optional_index(args.get_pos(2));
  const value step_arg = args.get_pos(3);
  const std::int64_t step = (step_arg->is_undefined() || step_arg->is_none()) ? 1 : step_arg->as_int();
  // Strings slice themselves; the loop below handles arrays only.
  if (is_string(v)) return make_string(v->as_string().slice(start, stop, step));
  const auto& elements = v->as_array();
  const auto bounds = normalize_slice(elements.size(), start, stop, step);
  auto result = make_array();
  // The direction of the comparison follows the sign of the step. With bounds 4, -1 and step -2 it
  // copies elements 4, 2 and 0, then stops at -2.
  for (std::int64_t i = bounds.start; bounds.step > 0 ? i < bounds.stop : i > bounds.stop;) {
    args.run_hook();
    result->array_val.push_back(elements[static_cast<std::size_t>(i)]);
    // Tests whether the next addition would leave the 64-bit range, which is undefined behaviour
    // for signed integers. At index 1 with the largest possible step the loop must end here.
    const bool leaves = bounds.step > 0 ? i > std::numeric_limits<std::int64_t>::max() - bounds.step
                                        : i < std::numeric_limits<std::int64_t>::min() - bounds.step;
    if (leaves) break;
    i += bounds.step;
  }
  return result;
}

bool call_in_test(context& ctx, const value& a, const value& b) {
  func_args args;
  args.ctx = &ctx;
  args.push_back(a);
  args.push_back(b);
  // Only the context and the two operands are set. The table's at() throws if the test is not
  // registered under this exact name.
  return global_builtins().at("test_is_in")(args)->as_bool();
}

// ---- global functions --------------------------------------------------------

value builtin_raise_exception(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  throw raised_exception("Jinja Exception: " + args.get_pos(0)->as_string().str());
}

value builtin_namespace(const func_args& args) {
  auto object = make_object();
  for (const auto& arg : args.args) {
    const auto* kw = dynamic_cast<const value_kwarg_t*>(arg.get());
    // A positional argument has no key to store it under, so it is refused.
    if (kw == nullptr) throw raised_exception("namespace() arguments must be kwargs");
    object->insert(make_string(kw->key), kw->val);
  }
  return object;
}

value builtin_range(const func_args& args) {
  args.ensure_count(1, 3);
  require_int(args.name, args.get_pos(0));
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t step = 1;
  if (args.count() == 1) {
    stop = args.args[0]->as_int();
  } else {
    start = args.args[0]->as_int();
    stop = args.args[1]->as_int();
    if (args.count() == 3) step = args.args[2]->as_int();
  }
  if (step == 0) throw raised_exception("range() step argument must not be zero");
  // The element count, computed in 128 bits, is checked before anything is
  // allocated.
  const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  const __int128 magnitude = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
  // Rounds up so that a partial last step counts: range(0, 10, 3) gives (10 + 2) / 3 = 4 elements,
  // 0, 3, 6 and 9. A stop on the wrong side of start gives a span of zero or less and an empty
  // array.
  const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
  if (count > kMaxRangeElements) {
    throw raised_exception("range() result exceeds " + std::to_string(kMaxRangeElements) + " elements");
  }
  auto result = make_array();
  result->array_val.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
    args.run_hook();
    result->array_val.push_back(make_int(i));
    // A stop near the limit of the type can make the next step overflow before the loop condition
    // sees it.
    const bool leaves = step > 0 ? i > std::numeric_limits<std::int64_t>::max() - step
                                 : i < std::numeric_limits<std::int64_t>::min() - step;
    if (leaves) break;
    i += step;
  }
  return result;
}

value builtin_strftime_now(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  const std::string format = args.args[0]->str_val.str();
  // Without a context the time is 0, the epoch, shown in the local time zone.
  const std::time_t now = static_cast<std::time_t>(args.ctx != nullptr ? args.ctx->now : 0);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) throw raised_exception("strftime_now: invalid time");
  // Handled apart because strftime returns 0 both for empty output and for a buffer that is too
  // small; the loop below would take it for the latter.
  if (format.empty()) return make_string(string::from_text("", 0, false));
  // The buffer doubles from 128 to 65536 bytes until the text fits. A format that legitimately
  // expands to nothing also runs through all sizes and ends in the exception.
  for (std::size_t size = 128; size <= 65536; size *= 2) {
    std::string buffer(size, '\0');
    const std::size_t written = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    if (written > 0) {
      buffer.resize(written);
      return make_string(string::from_text(std::move(buffer), 0, true));
    }
  }
  throw raised_exception("strftime_now: failed to format time");
}

// ---- tests -------------------------------------------------------------------

value test_is_in(const func_args& args) {
  args.ensure_count(2, 999);
  const value needle = args.get_pos(0);
  const value haystack = args.get_pos(1);
  // Membership in an undefined value is false rather than an error.
  if (haystack->is_undefined()) return make_bool(false);
  if (is_array(haystack)) {
    for (const auto& element : haystack->as_array()) {
      if (element->equals(*needle)) return make_bool(true);
    }
    return make_bool(false);
  }
  // For objects the needle is looked up among the keys, not the values.
  if (is_object(haystack)) return make_bool(haystack->contains(needle));
  if (is_string(haystack)) {
    if (!is_string(needle)) {
      throw raised_exception("'in' test expects args[1] as string when args[0] is string, got args[1] as " +
                             needle->type_name());
    }
    // A substring search, so an empty needle is found in every string.
    return make_bool(haystack->str_val.str().find(needle->str_val.str()) != std::string::npos);
  }
  throw raised_exception("'in' test expects iterable as first argument, got " + haystack->type_name());
}

}  // namespace drelix::jinja
