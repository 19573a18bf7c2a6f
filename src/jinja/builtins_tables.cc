#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

#include "jinja/builtins_bodies.h"
#include "jinja/compare.h"
#include "jinja/exceptions.h"
#include "jinja/json.h"

namespace drelix::jinja {
namespace {

using row = std::pair<const char*, builtin_fn>;

// Builds a table from rows in order; a repeated name keeps its first body.
builtin_table build(std::initializer_list<row> rows) {
  builtin_table table;
  for (const auto& r : rows) table.emplace(r.first, r.second);
  return table;
}

builtin_fn constant_empty_array() {
  return [](const func_args&) { return make_array(); };
}
builtin_fn constant_zero() {
  return [](const func_args&) { return make_int(0); };
}
builtin_fn constant_empty_string() {
  return [](const func_args&) { return make_string(); };
}
builtin_fn constant_undefined() {
  return [](const func_args&) { return make_undefined(); };
}
builtin_fn not_implemented(const char* text) {
  return [text](const func_args&) -> value { throw not_implemented_exception(text); };
}

template <typename Predicate>
builtin_fn type_test(Predicate predicate) {
  return [predicate](const func_args& args) {
    args.ensure_count(1, 999);
    return make_bool(predicate(args.get_pos(0)));
  };
}

builtin_fn int_test(bool (*predicate)(std::int64_t)) {
  return [predicate](const func_args& args) {
    args.ensure_count(1, 999);
    require_int(args.name, args.get_pos(0));
    return make_bool(predicate(args.args[0]->int_val));
  };
}

builtin_fn order_test(compare_op op) {
  return [op](const func_args& args) {
    args.ensure_count(2, 2);
    return make_bool(compare(args.get_pos(0), args.get_pos(1), op));
  };
}

value test_divisibleby(const func_args& args) {
  args.ensure_count(2, 999);
  require_int(args.name, args.get_pos(0));
  require_int(args.name, args.get_pos(1));
  const std::int64_t divisor = args.args[1]->int_val;
  // Division by zero and INT64_MIN % -1 would trap; both are template errors
  // or trivially answered here.
  if (divisor == 0) throw raised_exception("divisibleby() divisor must not be zero");
  if (divisor == -1) return make_bool(true);
  return make_bool(args.args[0]->int_val % divisor == 0);
}

value numeric_abs(const func_args& args) {
  args.ensure_count(1, 999);
  const value v = args.get_pos(0);
  if (is_float(v)) return make_float(std::abs(v->float_val));
  require_int(args.name, v);
  const std::int64_t i = v->int_val;
  return make_int(i < 0 && i != std::numeric_limits<std::int64_t>::min() ? -i : i);
}

value numeric_int(const func_args& args) {
  args.ensure_count(1, 999);
  return make_int(args.get_pos(0)->as_int());
}

value numeric_float(const func_args& args) {
  args.ensure_count(1, 999);
  return make_float(args.get_pos(0)->as_float());
}

value bool_string(const func_args& args) {
  args.ensure_count(1, 999);
  return make_string(args.get_pos(0)->as_bool() ? "True" : "False");
}

}  // namespace

const builtin_table& global_builtins() {
  static const builtin_table table = build({
      {"raise_exception", builtin_raise_exception},
      {"namespace", builtin_namespace},
      {"strftime_now", builtin_strftime_now},
      {"range", builtin_range},
      {"tojson", tojson},
      {"test_is_boolean", type_test([](const value& v) { return is_bool(v); })},
      {"test_is_callable", type_test([](const value& v) { return is_func(v); })},
      {"test_is_odd", int_test([](std::int64_t i) { return i % 2 != 0; })},
      {"test_is_even", int_test([](std::int64_t i) { return i % 2 == 0; })},
      {"test_is_false", type_test([](const value& v) { return is_bool(v) && v->int_val == 0; })},
      {"test_is_true", type_test([](const value& v) { return is_bool(v) && v->int_val != 0; })},
      {"test_is_divisibleby", test_divisibleby},
      {"test_is_string", type_test([](const value& v) { return is_string(v); })},
      {"test_is_integer", type_test([](const value& v) { return is_int(v); })},
      {"test_is_float", type_test([](const value& v) { return is_float(v); })},
      {"test_is_number", type_test([](const value& v) { return is_int(v) || is_float(v); })},
      {"test_is_iterable", type_test([](const value& v) { return is_array(v) || is_string(v) || v->is_undefined(); })},
      {"test_is_sequence", type_test([](const value& v) { return is_array(v) || is_string(v) || v->is_undefined(); })},
      {"test_is_mapping", type_test([](const value& v) { return is_object(v); })},
      {"test_is_none", type_test([](const value& v) { return v->is_none(); })},
      {"test_is_defined", type_test([](const value& v) { return !v->is_undefined(); })},
      {"test_is_undefined", type_test([](const value& v) { return v->is_undefined(); })},
      {"test_is_eq", order_test(compare_op::equal)},
      {"test_is_equalto", order_test(compare_op::equal)},
      {"test_is_ge", order_test(compare_op::greater_equal)},
      {"test_is_gt", order_test(compare_op::greater)},
      {"test_is_greaterthan", order_test(compare_op::greater)},
      {"test_is_lt", order_test(compare_op::less)},
      {"test_is_lessthan", order_test(compare_op::less)},
      {"test_is_ne", order_test(compare_op::not_equal)},
      {"test_is_in", test_is_in},
      {"test_is_test",
       [](const func_args& args) {
         args.ensure_count(1, 999);
         const value v = args.get_pos(0);
         return make_bool(is_string(v) && global_builtins().count("test_is_" + v->str_val.str()) > 0);
       }},
      {"test_is_sameas", not_implemented("sameas test not implemented")},
      {"test_is_escaped", not_implemented("escaped test not implemented")},
      {"test_is_filter", not_implemented("filter test not implemented")},
  });
  return table;
}

const builtin_table& array_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"list", array_list},
      {"first", array_first},
      {"last", array_last},
      {"length", array_length},
      {"slice", builtin_slice},
      {"join", array_join},
      {"string", array_string},
      {"tojson", tojson},
      {"map", array_map},
      {"append", array_append},
      {"pop", array_pop},
      {"reverse", array_reverse},
      {"unique", not_implemented("Array unique builtin not implemented")},
  });
  return table;
}

const builtin_table& bool_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"int", numeric_int},
      {"float", numeric_float},
      {"safe", bool_string},
      {"string", bool_string},
      {"tojson", tojson},
  });
  return table;
}

const builtin_table& int_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"abs", numeric_abs},
      {"int", numeric_int},
      {"float", numeric_float},
      {"safe", tojson},
      {"string", tojson},
      {"tojson", tojson},
  });
  return table;
}

const builtin_table& float_builtins() { return int_builtins(); }

const builtin_table& none_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"tojson", tojson},
      {"string", [](const func_args&) { return make_string("None"); }},
      {"safe", [](const func_args&) { return make_string("None"); }},
      {"items", constant_empty_array()},
      {"map", constant_empty_array()},
      {"reject", constant_empty_array()},
      {"rejectattr", constant_empty_array()},
      {"select", constant_empty_array()},
      {"selectattr", constant_empty_array()},
      {"unique", constant_empty_array()},
  });
  return table;
}

const builtin_table& object_builtins() {
  static const builtin_table table = build({
      {"get", object_get},
      {"keys", object_keys},
      {"values", object_values},
      {"items", object_items},
      {"tojson", tojson},
      {"string", object_string},
      {"length", object_length},
      {"join", not_implemented("object join not implemented")},
  });
  return table;
}

const builtin_table& string_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"strip", string_strip},
      {"rstrip", string_rstrip},
      {"lstrip", string_lstrip},
      {"length", string_length},
      {"startswith", string_startswith},
      {"endswith", string_endswith},
      {"split", string_split},
      {"rsplit", string_rsplit},
      {"replace", string_replace},
      {"string", string_string},
      {"slice", builtin_slice},
      {"safe", string_safe},
      {"tojson", tojson},
      {"join", not_implemented("String join builtin not implemented")},
  });
  return table;
}

const builtin_table& undefined_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},        {"capitalize", constant_empty_string()},
      {"first", constant_undefined()},     {"items", constant_empty_array()},
      {"join", constant_empty_string()},   {"last", constant_undefined()},
      {"length", constant_zero()},         {"list", constant_empty_array()},
      {"lower", constant_empty_string()},  {"map", constant_empty_array()},
      {"max", constant_undefined()},       {"min", constant_undefined()},
      {"reject", constant_empty_array()},  {"rejectattr", constant_empty_array()},
      {"replace", constant_empty_string()}, {"reverse", constant_empty_array()},
      {"safe", constant_empty_string()},   {"select", constant_empty_array()},
      {"selectattr", constant_empty_array()}, {"sort", constant_empty_array()},
      {"string", constant_empty_string()}, {"strip", constant_empty_string()},
      {"sum", constant_zero()},            {"title", constant_empty_string()},
      {"truncate", constant_empty_string()}, {"unique", constant_empty_array()},
      {"upper", constant_empty_string()},  {"wordcount", constant_zero()},
  });
  return table;
}

const builtin_table& empty_builtins() {
  static const builtin_table table;
  return table;
}

// ---- get_builtins of the value classes -----------------------------------------

const builtin_table& value_int_t::get_builtins() const { return int_builtins(); }
const builtin_table& value_float_t::get_builtins() const { return float_builtins(); }
const builtin_table& value_bool_t::get_builtins() const { return bool_builtins(); }
const builtin_table& value_string_t::get_builtins() const { return string_builtins(); }
const builtin_table& value_array_t::get_builtins() const { return array_builtins(); }
const builtin_table& value_object_t::get_builtins() const {
  return has_builtins ? object_builtins() : empty_builtins();
}
const builtin_table& value_none_t::get_builtins() const { return none_builtins(); }
const builtin_table& value_undefined_t::get_builtins() const { return undefined_builtins(); }

}  // namespace drelix::jinja
