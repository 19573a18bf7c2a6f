/*
 * Maps the names used in templates to the functions that carry them out, with one table per value
 * type and a global one for free functions and tests. A value's get_builtins picks its table, so
 * the same filter name can run different code depending on the type it is applied to. Tables are
 * function-local statics, built on first use and then shared by const reference, so pointers to
 * their entries stay valid while templates run. Small factories supply the bodies that differ only
 * in a constant, a predicate or a comparison.
 */
#include <initializer_list>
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
  // emplace leaves an existing key alone, while operator[] would let the later row replace it. The
  // object and string tables contain a repeated name whose second body throws, so they depend on
  // this.
  for (const auto& r : rows) table.emplace(r.first, r.second);
  return table;
}

builtin_fn constant_empty_array() {
  // Ignores its arguments, whatever their number, and makes a new array per call, so appending to
  // one result does not show up in another.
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
  // Captures the pointer, not the characters, so text must outlive the table, as string literals
  // do. The return type is spelled out because a body that only throws would otherwise be deduced
  // as void.
  return [text](const func_args&) -> value { throw not_implemented_exception(text); };
}

// Wraps a predicate on the tested value in slot 0. Further arguments are accepted but not looked
// at.
template <typename Predicate>
builtin_fn type_test(Predicate predicate) {
  return [predicate](const func_args& args) {
    args.ensure_count(1, 999);
    return make_bool(predicate(args.get_pos(0)));
  };
}

// int_val is read directly, so require_int has to run before it. The odd and even predicates look
// at the lowest bit, which also works below zero: -3 & 1 is 1, while -3 % 2 is -1 and would fail a
// comparison with 1.
builtin_fn int_test(bool (*predicate)(std::int64_t)) {
  return [predicate](const func_args& args) {
    args.ensure_count(1, 999);
    require_int(args.name, args.get_pos(0));
    return make_bool(predicate(args.args[0]->int_val));
  };
}

builtin_fn string_test(bool (string::*predicate)() const) {
  return [predicate](const func_args& args) {
    args.ensure_count(1, 999);
    require_string(args.name, args.get_pos(0));
    // The inner parentheses are needed because a call binds more tightly than the member pointer
    // operator.
    return make_bool((args.args[0]->str_val.*predicate)());
  };
}

// Needs exactly two values, the tested one on the left and the test's argument on the right: "5 is
// gt(3)" compares 5 with 3 using greater.
builtin_fn order_test(compare_op op) {
  return [op](const func_args& args) {
    args.ensure_count(2, 2);
    return make_bool(compare(args.get_pos(0), args.get_pos(1), op));
  };
}

value test_is_test(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  // Presence in the table is what counts: "odd" is looked up as "test_is_odd" and found, and so is
  // "sameas", although its body throws. The table must be fetched here, when the test runs;
  // fetching it while the table is still being built would re-enter the initialisation of its
  // static.
  return make_bool(global_builtins().count("test_is_" + args.args[0]->str_val.str()) > 0);
}

// Strings and undefined count as iterable alongside arrays, and objects do not. The sequence test
// shares this predicate, so a change here affects both.
bool is_iterable(const value& v) { return is_array(v) || is_string(v) || v->is_undefined(); }

}  // namespace

const builtin_table& global_builtins() {
  // The test_is_ prefix keeps tests apart from free functions, and test_expression adds it before
  // looking a name up. Booleans keep their state in int_val, so the true and false tests check the
  // type first; otherwise the integer 1 would pass as true.
  static const builtin_table table = build({
      {"raise_exception", builtin_raise_exception},
      {"namespace", builtin_namespace},
      {"strftime_now", builtin_strftime_now},
      {"range", builtin_range},
      {"tojson", tojson},
      {"test_is_boolean", type_test([](const value& v) { return is_bool(v); })},
      {"test_is_callable", type_test([](const value& v) { return is_func(v); })},
      {"test_is_odd", int_test([](std::int64_t i) { return (i & 1) != 0; })},
      {"test_is_even", int_test([](std::int64_t i) { return (i & 1) == 0; })},
      {"test_is_false", type_test([](const value& v) { return is_bool(v) && v->int_val == 0; })},
      {"test_is_true", type_test([](const value& v) { return is_bool(v) && v->int_val != 0; })},
      {"test_is_divisibleby", test_is_divisibleby},
      {"test_is_string", type_test([](const value& v) { return is_string(v); })},
      {"test_is_integer", type_test([](const value& v) { return is_int(v); })},
      {"test_is_float", type_test([](const value& v) { return is_float(v); })},
      {"test_is_number", type_test([](const value& v) { return is_int(v) || is_float(v); })},
      {"test_is_iterable", type_test(is_iterable)},
      {"test_is_sequence", type_test(is_iterable)},
      {"test_is_mapping", type_test([](const value& v) { return is_object(v); })},
      {"test_is_lower", string_test(&string::is_lower)},
      {"test_is_upper", string_test(&string::is_upper)},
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
      {"test_is_test", test_is_test},
      {"test_is_sameas", not_implemented("sameas test not implemented")},
      {"test_is_escaped", not_implemented("escaped test not implemented")},
      {"test_is_filter", not_implemented("filter test not implemented")},
  });
  return table;
}

const builtin_table& array_builtins() {
  // The select and reject pairs share one body per direction, so any difference between the
  // attribute form and the plain form has to be settled inside that body. The unique row differs
  // from a missing row: the lookup succeeds and calling it gives a specific error instead of the
  // unknown-filter one.
  static const builtin_table table = build({
      {"default", builtin_default},
      {"list", array_list},
      {"first", array_first},
      {"last", array_last},
      {"length", array_length},
      {"slice", builtin_slice},
      {"selectattr", array_select},
      {"select", array_select},
      {"rejectattr", array_reject},
      {"reject", array_reject},
      {"join", array_join},
      {"string", array_string},
      {"tojson", tojson},
      {"map", array_map},
      {"append", array_append},
      {"pop", array_pop},
      {"sort", array_sort},
      {"reverse", array_reverse},
      {"min", array_min},
      {"max", array_max},
      {"unique", not_implemented("Array unique builtin not implemented")},
  });
  return table;
}

const builtin_table& bool_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"int", bool_int},
      {"float", bool_float},
      {"safe", bool_string},
      {"string", bool_string},
      {"tojson", tojson},
  });
  return table;
}

const builtin_table& int_builtins() {
  // For numbers the JSON text doubles as the string form, so three names share tojson; the float
  // table does the same. A name without a row, such as length, ends in the unknown-filter error.
  static const builtin_table table = build({
      {"default", builtin_default},
      {"abs", int_abs},
      {"int", int_int},
      {"float", int_float},
      {"safe", tojson},
      {"string", tojson},
      {"tojson", tojson},
  });
  return table;
}

const builtin_table& float_builtins() {
  static const builtin_table table = build({
      {"default", builtin_default},
      {"abs", float_abs},
      {"int", float_int},
      {"float", float_float},
      {"safe", tojson},
      {"string", tojson},
      {"tojson", tojson},
  });
  return table;
}

const builtin_table& none_builtins() {
  // Filters that would walk or select from a collection give an empty array for none, so a loop
  // over the result runs zero times. Names without a row, such as length, still fail.
  static const builtin_table table = build({
      {"default", builtin_default},
      {"tojson", tojson},
      {"string", none_string},
      {"safe", none_string},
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
  // Reached only through objects whose has_builtins flag is set.
  static const builtin_table table = build({
      {"get", object_get},
      {"keys", object_keys},
      {"values", object_values},
      {"items", object_items},
      {"tojson", tojson},
      {"string", object_string},
      {"length", object_length},
      {"tojson", not_implemented("unreachable: the first tojson row wins")},
      {"dictsort", object_dictsort},
      {"join", not_implemented("object join not implemented")},
  });
  return table;
}

const builtin_table& string_builtins() {
  // Also serves some values that did not start as strings: apply_filter turns the operand of a
  // bare filter such as upper into text before the lookup.
  static const builtin_table table = build({
      {"default", builtin_default},
      {"upper", string_upper},
      {"lower", string_lower},
      {"strip", string_strip},
      {"rstrip", string_rstrip},
      {"lstrip", string_lstrip},
      {"title", string_title},
      {"capitalize", string_capitalize},
      {"length", string_length},
      {"startswith", string_startswith},
      {"endswith", string_endswith},
      {"split", string_split},
      {"rsplit", string_rsplit},
      {"replace", string_replace},
      {"format", string_format},
      {"int", string_int},
      {"float", string_float},
      {"string", string_string},
      {"default", not_implemented("unreachable: the first default row wins")},
      {"slice", builtin_slice},
      {"safe", string_safe},
      {"tojson", tojson},
      {"indent", string_indent},
      {"join", not_implemented("String join builtin not implemented")},
  });
  return table;
}

const builtin_table& undefined_builtins() {
  // Lets a missing variable pass through a chain of filters without an error. The constant follows
  // the kind of result: text filters give an empty string, collection filters an empty array,
  // counts zero, and element pickers undefined. "missing|upper|length" thus becomes an empty
  // string and then 0 from the string table. The default row keeps its real body.
  static const builtin_table table = build({
      {"default", builtin_default},         {"capitalize", constant_empty_string()},
      {"first", constant_undefined()},      {"items", constant_empty_array()},
      {"join", constant_empty_string()},    {"last", constant_undefined()},
      {"length", constant_zero()},          {"list", constant_empty_array()},
      {"lower", constant_empty_string()},   {"map", constant_empty_array()},
      {"max", constant_undefined()},        {"min", constant_undefined()},
      {"reject", constant_empty_array()},   {"rejectattr", constant_empty_array()},
      {"replace", constant_empty_string()}, {"reverse", constant_empty_array()},
      {"safe", constant_empty_string()},    {"select", constant_empty_array()},
      {"selectattr", constant_empty_array()}, {"sort", constant_empty_array()},
      {"string", constant_empty_string()},  {"strip", constant_empty_string()},
      {"sum", constant_zero()},             {"title", constant_empty_string()},
      {"truncate", constant_empty_string()}, {"unique", constant_empty_array()},
      {"upper", constant_empty_string()},   {"wordcount", constant_zero()},
  });
  return table;
}

const builtin_table& empty_builtins() {
  // get_builtins returns a reference, so even the case without entries needs an object that lives
  // on.
  static const builtin_table table;
  return table;
}

// ---- get_builtins of the value classes ------------------------------------

const builtin_table& value_int_t::get_builtins() const { return int_builtins(); }
const builtin_table& value_float_t::get_builtins() const { return float_builtins(); }
const builtin_table& value_bool_t::get_builtins() const { return bool_builtins(); }
const builtin_table& value_string_t::get_builtins() const { return string_builtins(); }
const builtin_table& value_array_t::get_builtins() const { return array_builtins(); }
const builtin_table& value_object_t::get_builtins() const {
  // With the flag off each name misses, so a filter applied to such an object throws, while a
  // lookup in the lenient mode gives undefined.
  return has_builtins ? object_builtins() : empty_builtins();
}
const builtin_table& value_none_t::get_builtins() const { return none_builtins(); }
const builtin_table& value_undefined_t::get_builtins() const { return undefined_builtins(); }

}  // namespace drelix::jinja
