/*
 * Filtering, extremes and sorting over arrays and objects. Select and reject share one body that
 * differs only in which outcome it keeps, and min and max share one that differs only in the
 * comparison. Both sorts order a copy with sort_less and swap its operands for reverse order, so
 * ties keep their input order in either direction.
 */
#include <algorithm>
#include <stdexcept>

#include "jinja/builtins_bodies.h"
#include "jinja/compare.h"
#include "jinja/exceptions.h"

namespace drelix::jinja {
namespace {

value make_like(const value& source, std::vector<value> elements) {
  if (is_tuple(source)) return make_tuple(std::move(elements));
  auto result = make_array();
  result->array_val = std::move(elements);
  return result;
}

// Two arguments mean array and attribute, kept by the attribute's truth; three mean array, test
// name and test argument; four mean array, attribute, test name and test argument. With [1, 3, 6],
// a divisibility test and 3, select keeps 3 and 6 and reject keeps 1.
value select_or_reject(const func_args& args, bool keep_selected) {
  args.ensure_count(2, 4);
  require_array(args.name, args.get_pos(0));
  require_string(args.name, args.get_pos(1));
  // A copy of the element list, so the loop does not depend on the receiver's array staying
  // unchanged while tests run.
  const std::vector<value> items = args.args[0]->array_val;
  const std::size_t count = args.count();
  const bool attribute_form = count == 2 || count == 4;
  builtin_fn test;
  value test_argument;
  if (count >= 3) {
    const std::string test_name = args.args[count == 3 ? 1 : 2]->as_string().str();
    const auto& globals = global_builtins();
    // Looked up before the loop, so an unknown test name throws even for an empty array.
    const auto found = globals.find("test_is_" + test_name);
    if (found == globals.end()) throw raised_exception("selectattr: unknown test '" + test_name + "'");
    test = found->second;
    test_argument = args.args[count - 1];
  }
  auto result = make_array();
  for (const auto& item : items) {
    value subject = item;
    if (attribute_form) {
      if (!is_object(item)) throw raised_exception("selectattr: item is not an object");
      // A missing attribute becomes undefined and is still put to the test instead of ending the
      // call.
      subject = item->get_key(args.args[1], make_undefined());
    }
    bool selected;
    if (test) {
      func_args call;
      call.ctx = args.ctx;
      call.push_back(subject);
      call.push_back(test_argument);
      selected = test(call)->as_bool();
    } else {
      selected = subject->as_bool();
    }
    // The whole item is kept, not the attribute that was tested.
    if (selected == keep_selected) result->array_val.push_back(item);
  }
  return result;
}

value extreme(const func_args& args, compare_op op, const char* name) {
  args.ensure_count(1, 4);
  require_array(args.name, args.get_pos(0));
  args.get_kwarg_or_pos("case_sensitive", 1);
  // Refused before the array is looked at, so this throws for an empty array as well.
  if (!args.get_kwarg_or_pos("attribute", 2)->is_undefined()) {
    throw not_implemented_exception(std::string(name) + ": attribute not implemented");
  }
  const auto& items = args.args[0]->as_array();
  if (items.empty()) return make_undefined();
  value candidate = items[0];
  for (std::size_t i = 1; i < items.size(); ++i) {
    // The comparison is strict, so among equal elements the first one is returned.
    if (compare(items[i], candidate, op)) candidate = items[i];
  }
  return candidate;
}

}  // namespace

value array_select(const func_args& args) { return select_or_reject(args, true); }
value array_reject(const func_args& args) { return select_or_reject(args, false); }
value array_min(const func_args& args) { return extreme(args, compare_op::less, "min"); }
value array_max(const func_args& args) { return extreme(args, compare_op::greater, "max"); }

// Sorting uses a stable sort over a strict weak ordering (NaN after all other
// numbers), so equal keys keep their input order and no input can make the
// comparison inconsistent.
value array_sort(const func_args& args) {
  args.ensure_count(1, 4);
  const value receiver = args.get_pos(0);
  if (!is_array(receiver)) throw raised_exception("sort: first argument must be an array");
  const bool reverse = args.get_kwarg_or_pos("reverse", 1)->as_bool();
  args.get_kwarg_or_pos("case_sensitive", 2);
  const value attribute = args.get_kwarg_or_pos("attribute", 3);
  // An integer attribute indexes into arrays and any other looks up a key in objects; both
  // elements must be of the matching class. This runs inside the comparison, so arrays with fewer
  // than two elements never have their attribute checked.
  const auto key_of = [&](const value& a, const value& b) -> std::pair<value, value> {
    if (attribute->is_undefined()) return {a, b};
    if (is_int(attribute) && is_array(a) && is_array(b)) {
      return {a->at_index(attribute->int_val), b->at_index(attribute->int_val)};
    }
    if (!is_int(attribute) && is_object(a) && is_object(b)) return {a->at_key(attribute), b->at_key(attribute)};
    throw raised_exception("sort: unsupported object attribute comparison between " + a->type_name() + " and " +
                           b->type_name());
  };
  // Sorting a copy leaves the receiver as it was, even when a comparison throws halfway.
  std::vector<value> items = receiver->as_array();
  std::stable_sort(items.begin(), items.end(), [&](const value& a, const value& b) {
    const auto [ka, kb] = key_of(a, b);
    // Negating the result instead would make equal elements each precede the other, which
    // std::stable_sort does not allow.
    return reverse ? sort_less(kb, ka) : sort_less(ka, kb);
  });
  return make_like(receiver, std::move(items));
}

value object_dictsort(const func_args& args) {
  const value receiver = args.get_pos(0);
  require_object(args.name, receiver);
  args.get_kwarg_or_pos("case_sensitive", 1);
  const value by = args.get_kwarg_or_pos("by", 2);
  const bool reverse = args.get_kwarg_or_pos("reverse", 3)->as_bool();
  // Only the exact string "value" sorts by value; anything else, including a misspelling, sorts by
  // key.
  const bool by_value = is_string(by) && by->str_val.str() == "value";
  auto copy = copy_object(*receiver);
  std::stable_sort(copy->object_val.begin(), copy->object_val.end(), [&](const auto& a, const auto& b) {
    const value& ka = by_value ? a.second : a.first;
    const value& kb = by_value ? b.second : b.first;
    // Entries b:1, a:1, c:2 sorted by value in reverse come out as c, b, a: b stays ahead of a.
    return reverse ? sort_less(kb, ka) : sort_less(ka, kb);
  });
  // The sort moves entries directly in object_val, so the index has to be rebuilt afterwards,
  // before the object is used for lookups.
  static_cast<value_object_t&>(*copy).reindex();
  return copy;
}

}  // namespace drelix::jinja
