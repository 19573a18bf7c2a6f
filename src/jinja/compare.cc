/*
 * Orders template values for operators and for sorting. Both compare and sort_less settle NaN
 * themselves before they hand numbers to compare_numbers, which relies on that.
 */
#include "jinja/compare.h"

#include <cmath>

#include "jinja/exceptions.h"

namespace drelix::jinja {
namespace {

// Every value that is not a float counts as an integer here, so bools are compared through
// int_val.
bool is_integral(const value_t& v) { return !dynamic_cast<const value_float_t*>(&v); }

// Exact comparison of an integer with a (non-NaN) double.
int compare_int_double(std::int64_t i, double d) {
  // These bounds are -2^63 and 2^63. They keep the cast below within int64 range and also settle
  // the infinities.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double whole = std::trunc(d);
  const auto truncated = static_cast<std::int64_t>(whole);
  // Whole parts decide first, and the fraction breaks a tie: 3 against 3.5 gives -1, and -3
  // against -3.5 gives 1, because trunc rounds toward zero.
  if (i < truncated) return -1;
  if (i > truncated) return 1;
  const double fraction = d - whole;
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

[[noreturn]] void cannot_order(const value& a, const value& b) {
  throw raised_exception("Cannot order " + a->type_name() + " and " + b->type_name());
}

// Only ordering operators may arrive here; compare answers equal and not_equal earlier, so the
// default case means less.
bool holds(int order, compare_op op) {
  switch (op) {
    case compare_op::greater_equal: return order >= 0;
    case compare_op::greater: return order > 0;
    default: return order < 0;
  }
}

}  // namespace

int compare_numbers(const value_t& a, const value_t& b) {
  const bool ai = is_integral(a);
  const bool bi = is_integral(b);
  if (ai && bi) return a.int_val < b.int_val ? -1 : (a.int_val > b.int_val ? 1 : 0);
  if (ai) return compare_int_double(a.int_val, b.float_val);
  // The arguments are swapped to reuse the integer-first comparison, so the sign is flipped back.
  if (bi) return -compare_int_double(b.int_val, a.float_val);
  return a.float_val < b.float_val ? -1 : (a.float_val > b.float_val ? 1 : 0);
}

bool compare(const value& a, const value& b, compare_op op) {
  if (op == compare_op::equal) return a->equals(*b);
  if (op == compare_op::not_equal) return !a->equals(*b);
  if (a->is_numeric() && b->is_numeric()) {
    if (std::isnan(a->float_val) || std::isnan(b->float_val)) return false;
    return holds(compare_numbers(*a, *b), op);
  }
  if (is_string(a) && is_string(b)) {
    // std::string::compare orders by unsigned bytes.
    return holds(a->str_val.str().compare(b->str_val.str()), op);
  }
  cannot_order(a, b);
}

bool sort_less(const value& a, const value& b) {
  if (a->is_numeric() && b->is_numeric()) {
    const bool a_nan = std::isnan(a->float_val);
    const bool b_nan = std::isnan(b->float_val);
    // True only for a number before a NaN. Using compare here would make NaN equivalent to both 1
    // and 2 although 1 < 2, which breaks the ordering a sort needs.
    if (a_nan || b_nan) return !a_nan && b_nan;
    return compare_numbers(*a, *b) < 0;
  }
  return compare(a, b, compare_op::less);
}

}  // namespace drelix::jinja
