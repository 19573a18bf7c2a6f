#include <cmath>
#include <stdexcept>

#include "jinja/builtins.h"
#include "jinja/compare.h"
#include "jinja/execute.h"
#include "jinja/limits.h"

namespace drelix::jinja {
namespace {

[[noreturn]] void unknown_operator(const std::string& op, const value& left, const value& right) {
  throw std::runtime_error("Unknown operator \"" + op + "\" between " + left->type_name() + " and " +
                           right->type_name());
}

bool is_number(const value& v) { return is_int(v) || is_float(v); }

// The string form of v. A string value that nothing else refers to (the
// result of a nested concatenation) gives up its parts instead of being
// copied, which keeps chains of + and ~ linear; nobody can observe it.
string take_string(value& v) {
  if (is_string(v) && v.use_count() == 1) return std::move(v->str_val);
  return v->as_string();
}

value number_result(double result, bool floating) {
  if (floating) return make_float(result);
  // Integer arithmetic goes through double; results without a 64-bit value
  // saturate (NaN becomes 0) instead of converting with undefined behaviour.
  return make_int(saturating_double_to_int(result));
}

value repeat(const value& text, std::int64_t times, context& ctx) {
  auto out = make_string();
  if (times <= 0) return out;
  const std::uint64_t size = text->str_val.size();
  if (size > 0 && static_cast<std::uint64_t>(times) > kMaxRepeatBytes / size) {
    throw std::runtime_error("String repetition exceeds " + std::to_string(kMaxRepeatBytes) + " bytes");
  }
  for (std::int64_t i = 0; i < times; ++i) {
    if (ctx.execute_hook) ctx.execute_hook();
    out->str_val.append(text->str_val);
  }
  return out;
}

}  // namespace

void binary_expression::set_op(const token& t) {
  op = t;
  static const std::pair<const char*, binary_op> codes[] = {
      {"and", binary_op::logical_and}, {"or", binary_op::logical_or}, {"==", binary_op::equal},
      {"!=", binary_op::not_equal},    {"~", binary_op::concat},      {"+", binary_op::add},
      {"-", binary_op::subtract},      {"*", binary_op::multiply},    {"/", binary_op::divide},
      {"%", binary_op::modulo},        {"<", binary_op::less},        {">", binary_op::greater},
      {">=", binary_op::greater_equal}, {"<=", binary_op::less_equal}, {"in", binary_op::in},
      {"not in", binary_op::not_in},
  };
  code = binary_op::unknown;
  for (const auto& [text, c] : codes) {
    if (t.text == text) code = c;
  }
}

value binary_expression::execute_impl(context& ctx) const {
  const std::string& o = op.text;
  value left_value = left->execute(ctx);
  if (code == binary_op::logical_and) return left_value->as_bool() ? right->execute(ctx) : left_value;
  if (code == binary_op::logical_or) return left_value->as_bool() ? left_value : right->execute(ctx);
  const value right_value = right->execute(ctx);
  const bool membership = code == binary_op::in || code == binary_op::not_in;

  if (code == binary_op::equal) return make_bool(left_value->equals(*right_value));
  if (code == binary_op::not_equal) return make_bool(!left_value->equals(*right_value));
  if (code == binary_op::concat) {
    string joined = take_string(left_value);
    joined.append(right_value->as_string());
    return make_string(joined);
  }
  if (right_value->is_undefined() && membership) return make_bool(code == binary_op::not_in);
  if (left_value->is_undefined() || right_value->is_undefined()) {
    throw std::runtime_error("Cannot perform operation " + o + " on undefined values");
  }
  if (right_value->is_none()) throw std::runtime_error("Cannot perform operation on null values");
  if (left_value->is_none() && !membership) throw std::runtime_error("Cannot perform operation on null values");

  if (is_number(left_value) && is_number(right_value)) {
    const double x = left_value->as_float();
    const double y = right_value->as_float();
    const bool floating = is_float(left_value) || is_float(right_value);
    if (code == binary_op::add) return number_result(x + y, floating);
    if (code == binary_op::subtract) return number_result(x - y, floating);
    if (code == binary_op::multiply) return number_result(x * y, floating);
    if (code == binary_op::divide) return make_float(x / y);
    if (code == binary_op::modulo) return number_result(std::fmod(x, y), floating);
    if (code == binary_op::less || code == binary_op::greater || code == binary_op::greater_equal || code == binary_op::less_equal) {
      // Exact for integers (also beyond 2^53, whose double forms are
      // infinite); false when either side is NaN.
      if (std::isnan(x) || std::isnan(y)) return make_bool(false);
      const int order = compare_numbers(*left_value, *right_value);
      if (code == binary_op::less) return make_bool(order < 0);
      if (code == binary_op::greater) return make_bool(order > 0);
      if (code == binary_op::greater_equal) return make_bool(order >= 0);
      return make_bool(order <= 0);
    }
  }
  const bool both_arrays = is_array(left_value) && is_array(right_value);
  if (both_arrays && code == binary_op::add) {
    const std::uint64_t total = left_value->as_array().size() + right_value->as_array().size();
    if (total > kMaxArrayElements) {
      throw std::length_error("Template array exceeds " + std::to_string(kMaxArrayElements) + " elements");
    }
    auto joined = make_array();
    joined->array_val.reserve(total);
    for (const auto& element : left_value->as_array()) joined->array_val.push_back(element);
    for (const auto& element : right_value->as_array()) joined->array_val.push_back(element);
    return joined;
  }
  if (!both_arrays && is_array(right_value) && membership) {
    const bool found = call_in_test(ctx, left_value, right_value);
    return make_bool(code == binary_op::in ? found : !found);
  }
  if (is_string(left_value) && is_string(right_value) && code == binary_op::add) {
    string joined = take_string(left_value);
    joined.append(right_value->str_val);
    return make_string(joined);
  }
  if (code == binary_op::multiply && is_string(left_value) && is_int(right_value)) return repeat(left_value, right_value->int_val, ctx);
  if (code == binary_op::multiply && is_int(left_value) && is_string(right_value)) return repeat(right_value, left_value->int_val, ctx);
  if (is_string(left_value) && is_string(right_value) && membership) {
    const bool found = call_in_test(ctx, left_value, right_value);
    return make_bool(code == binary_op::in ? found : !found);
  }
  if (!both_arrays && is_object(right_value) && membership) {
    const bool found = call_in_test(ctx, left_value, right_value);
    return make_bool(code == binary_op::in ? found : !found);
  }
  unknown_operator(o, left_value, right_value);
}

value unary_expression::execute_impl(context& ctx) const { return make_bool(!argument->execute(ctx)->as_bool()); }

value ternary_expression::execute_impl(context& ctx) const {
  return condition->execute(ctx)->as_bool() ? true_expr->execute(ctx) : false_expr->execute(ctx);
}

value select_expression::execute_impl(context& ctx) const {
  if (test->execute_impl(ctx)->as_bool()) return lhs->execute_impl(ctx);
  return make_undefined();
}

}  // namespace drelix::jinja
