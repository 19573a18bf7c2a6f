/*
 * Conversions between strings, numbers, booleans and none, in which bad text and bad types are
 * treated differently. Text that cannot be parsed falls back to the caller's default or zero,
 * while a receiver of the wrong class throws. String to integer goes through parse_int32, which
 * reports failure as an empty optional that string_int turns into the fallback. The numeric bodies
 * single out the extreme values for which plain C++ arithmetic would be undefined.
 */
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "jinja/builtins_bodies.h"
#include "jinja/exceptions.h"

namespace drelix::jinja {
namespace {

void require_float(const std::string& name, const value& v) {
  if (!is_float(v)) {
    throw std::runtime_error("Function '" + name + "' expected value of type Float, got " + v->type_name());
  }
}

void require_bool(const std::string& name, const value& v) {
  if (!is_bool(v)) {
    throw std::runtime_error("Function '" + name + "' expected value of type Bool, got " + v->type_name());
  }
}

// Anything that is not a letter or digit gives 99, above every permitted base, so the digit loop
// stops there without a separate test.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The C library's strtol rules with the result range fixed at 32 bits (the
// width of `long` on the platform the template language was defined on),
// whatever this platform's `long` is.
std::optional<std::int64_t> parse_int32(const std::string& text, int base) {
  // Leading space, one sign, an optional prefix and then digits are consumed; whatever follows is
  // ignored. "12abc" in base 10 gives 12, and " -0x1F" in base 16 gives -31.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The prefix counts only when a hex digit follows. In "0x" alone the zero is the number and
  // parsing stops at the x, giving 0 instead of a failure.
  const auto hex_prefix = [&] {
    return i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
           digit_value(text[i + 2]) < 16;
  };
  if ((base == 16 || base == 0) && hex_prefix()) {
    i += 2;
    base = 16;
  } else if (base == 0) {
    // A leading zero selects octal, so "010" gives 8 in base 0, and "08" gives 0 because 8 is no
    // octal digit.
    base = (i < text.size() && text[i] == '0') ? 8 : 10;
  }
  std::int64_t magnitude = 0;
  bool any = false;
  bool overflow = false;
  while (i < text.size() && digit_value(text[i]) < base) {
    any = true;
    if (!overflow) {
      magnitude = magnitude * base + digit_value(text[i]);
      // The limit is 2^31 rather than 2^31 - 1 because the sign is applied later and -2147483648
      // is valid. Stopping the accumulation here also keeps the product far inside 64 bits,
      // however many digits follow.
      if (magnitude > (1LL << 31)) overflow = true;
    }
    ++i;
  }
  // No digits at all is a failure, distinct from a parsed 0.
  if (!any || overflow) return std::nullopt;
  const std::int64_t result = negative ? -magnitude : magnitude;
  // Catches the one magnitude that fits only with a minus sign: 2147483648 without it is refused.
  if (result > std::numeric_limits<std::int32_t>::max() || result < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

value string_int(const func_args& args) {
  const value receiver = args.get_pos(0);
  const value fallback = args.get_kwarg_or_pos("default", 1);
  const value base_arg = args.get_kwarg_or_pos("base", 2);
  const std::int64_t base = base_arg->is_undefined() ? 10 : base_arg->as_int();
  // Checked in 64 bits before the cast to int below, so a huge base cannot be narrowed into a
  // permitted one.
  if (base != 0 && (base < 2 || base > 36)) throw raised_exception("int() base must be 0 or between 2 and 36");
  if (!is_string(receiver)) throw raised_exception("int() first argument must be a string");
  const auto parsed = parse_int32(receiver->str_val.str(), static_cast<int>(base));
  if (parsed) return make_int(*parsed);
  return make_int(fallback->is_undefined() ? 0 : fallback->as_int());
}

value string_float(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  const value fallback = args.get_kwarg_or_pos("default", 1);
  const std::string text = args.args[0]->str_val.str();
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // discard a good result.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // An unmoved end pointer means no number was found. Trailing text is accepted, so "3.5kg" gives
  // 3.5, while "1e999" is out of range and takes the fallback.
  if (end != text.c_str() && errno != ERANGE) return make_float(parsed);
  return make_float(fallback->is_undefined() ? 0.0 : fallback->as_float());
}

value int_abs(const func_args& args) {
  args.ensure_count(1, 999);
  require_int(args.name, args.get_pos(0));
  const std::int64_t i = args.args[0]->int_val;
  // The smallest 64-bit integer has no positive counterpart, so it is returned unchanged and stays
  // negative.
  return make_int(i < 0 && i != std::numeric_limits<std::int64_t>::min() ? -i : i);
}

value int_int(const func_args& args) {
  args.ensure_count(1, 999);
  require_int(args.name, args.get_pos(0));
  return make_int(args.args[0]->int_val);
}

value int_float(const func_args& args) {
  args.ensure_count(1, 999);
  require_int(args.name, args.get_pos(0));
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  return make_float(static_cast<double>(args.args[0]->int_val));
}

value float_abs(const func_args& args) {
  args.ensure_count(1, 999);
  require_float(args.name, args.get_pos(0));
  return make_float(std::fabs(args.args[0]->float_val));
}

value float_int(const func_args& args) {
  args.ensure_count(1, 999);
  require_float(args.name, args.get_pos(0));
  const double x = args.args[0]->float_val;
  // Casting NaN, an infinity or an out-of-range double to an integer is undefined, so these give
  // the smallest integer instead. The bounds are asymmetric because -2^63 fits in 64 bits and 2^63
  // does not.
  if (!std::isfinite(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0) {
    return make_int(std::numeric_limits<std::int64_t>::min());
  }
  return make_int(static_cast<std::int64_t>(x));
}

value float_float(const func_args& args) {
  args.ensure_count(1, 999);
  require_float(args.name, args.get_pos(0));
  return make_float(args.args[0]->float_val);
}

value bool_int(const func_args& args) {
  args.ensure_count(1, 999);
  require_bool(args.name, args.get_pos(0));
  return make_int(args.args[0]->as_bool() ? 1 : 0);
}

value bool_float(const func_args& args) {
  args.ensure_count(1, 999);
  require_bool(args.name, args.get_pos(0));
  return make_float(args.args[0]->as_bool() ? 1.0 : 0.0);
}

value bool_string(const func_args& args) {
  args.ensure_count(1, 999);
  require_bool(args.name, args.get_pos(0));
  return make_string(args.args[0]->as_bool() ? "True" : "False");
}

value none_string(const func_args&) { return make_string("None"); }

// Position 0 is the dividend and position 1 the divisor. Signs do not matter, as the remainder of
// -6 by 3 is 0 too.
value test_is_divisibleby(const func_args& args) {
  args.ensure_count(2, 999);
  require_int(args.name, args.get_pos(0));
  require_int(args.name, args.get_pos(1));
  const std::int64_t divisor = args.args[1]->int_val;
  // A zero divisor would trap; -1 divides everything (and INT64_MIN % -1 traps).
  if (divisor == 0) throw raised_exception("divisibleby() divisor must not be zero");
  if (divisor == -1) return make_bool(true);
  return make_bool(args.args[0]->int_val % divisor == 0);
}

}  // namespace drelix::jinja
