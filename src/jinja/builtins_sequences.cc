/*
 * Implements the array filters, each taking a func_args whose slot 0 is the receiver and whose
 * later slots hold the caller's arguments. Argument counts therefore include the receiver. Apart
 * from array_string, the bodies refuse a receiver that is not an array before reading its
 * elements. Results are fresh values or existing elements, while append and pop act on the
 * receiver itself, so other holders of that array share the effect.
 */
#include <stdexcept>

#include "jinja/builtins_bodies.h"
#include "jinja/exceptions.h"

namespace drelix::jinja {

value array_list(const func_args& args) {
  args.ensure_count(1, 999);
  require_array(args.name, args.get_pos(0));
  auto result = make_array();
  // Copies the vector of handles, not the elements: appending to the result leaves the source
  // alone, yet nested arrays stay shared. A tuple receiver comes back as a plain array.
  result->array_val = args.args[0]->array_val;
  return result;
}

value array_first(const func_args& args) {
  args.ensure_count(1, 999);
  require_array(args.name, args.get_pos(0));
  const auto& elements = args.args[0]->as_array();
  // front() needs at least one element, so an empty array yields undefined instead of an error.
  return elements.empty() ? make_undefined() : elements.front();
}

value array_last(const func_args& args) {
  args.ensure_count(1, 999);
  require_array(args.name, args.get_pos(0));
  const auto& elements = args.args[0]->as_array();
  return elements.empty() ? make_undefined() : elements.back();
}

value array_length(const func_args& args) {
  args.ensure_count(1, 999);
  require_array(args.name, args.get_pos(0));
  return make_int(static_cast<std::int64_t>(args.args[0]->array_val.size()));
}

value array_string(const func_args& args) {
  args.ensure_count(1, 999);
  return make_string(args.get_pos(0)->as_string());
}

value array_join(const func_args& args) {
  args.ensure_count(1, 3);
  const value receiver = args.get_pos(0);
  if (!is_array(receiver)) throw raised_exception("join() first argument must be an array");
  const value separator = args.get_kwarg_or_pos("d", 1);
  const value attribute = args.get_kwarg_or_pos("attribute", 2);
  if (!attribute->is_undefined() && !is_string(attribute) && !is_int(attribute)) {
    throw raised_exception("join() attribute must be string or integer");
  }
  const string separator_text = separator->is_undefined() ? string() : separator->as_string();
  string joined;
  const auto& elements = receiver->as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    value element = elements[i];
    // The attribute applies only where its kind fits the element: an integer into an array, a
    // string into an object. Other elements pass unchanged and must satisfy the type check below.
    if (is_int(attribute) && is_array(element)) element = element->at_index(attribute->int_val);
    if (is_string(attribute) && is_object(element)) element = element->at_key(attribute);
    if (!is_string(element) && !is_int(element) && !is_float(element)) {
      throw raised_exception("join() can only join arrays of strings or numerics");
    }
    joined.append(element->as_string());
    // Separators go between elements only: [1, 2, 3] with "-" gives "1-2-3".
    if (i + 1 < elements.size()) joined.append(separator_text);
  }
  return make_string(joined);
}

value array_map(const func_args& args) {
  args.ensure_count(2, 999);
  const value receiver = args.get_pos(0);
  if (!is_array(receiver)) throw raised_exception("map: first argument must be an array");
  if (!is_kwarg(args.get_pos(1))) throw not_implemented_exception("map: filter-mapping not implemented");
  const value attribute = args.get_kwarg("attribute", make_undefined());
  const value fallback = args.get_kwarg("default", make_undefined());
  if (!is_string(attribute) && !is_int(attribute)) throw raised_exception("map: attribute must be string or integer");
  std::vector<value> mapped;
  for (const auto& element : receiver->as_array()) {
    value found;
    if (is_array(element) && is_int(attribute)) found = element->find_index(attribute->int_val);
    if (is_object(element) && is_string(attribute)) found = element->get_key(attribute, nullptr);
    // found stays a null pointer when the element's kind does not fit the attribute, and the
    // fallback then takes its place. One entry is pushed per element, so positions match the
    // receiver's.
    mapped.push_back(found ? found : fallback);
  }
  if (is_tuple(receiver)) return make_tuple(std::move(mapped));
  auto result = make_array();
  result->array_val = std::move(mapped);
  return result;
}

value array_append(const func_args& args) {
  args.ensure_count(2, 999);
  const value receiver = args.get_pos(0);
  if (!is_array(receiver)) throw raised_exception("append: first argument must be an array");
  static_cast<value_array_t&>(*receiver).push_back(args.get_pos(1));
  note_mutation(receiver);
  // Returns the same array rather than a copy, so the result of one append can be appended to
  // again.
  return receiver;
}

value array_pop(const func_args& args) {
  args.ensure_count(1, 2);
  require_array(args.name, args.get_pos(0));
  const std::int64_t index = args.count() > 1 ? args.args[1]->as_int() : -1;
  return static_cast<value_array_t&>(*args.args[0]).pop(index);
}

value array_reverse(const func_args& args) {
  args.ensure_count(1, 999);
  require_array(args.name, args.get_pos(0));
  // Builds a reversed copy; the receiver keeps its order, and a tuple gives a tuple.
  std::vector<value> reversed(args.args[0]->array_val.rbegin(), args.args[0]->array_val.rend());
  if (is_tuple(args.args[0])) return make_tuple(std::move(reversed));
  auto result = make_array();
  result->array_val = std::move(reversed);
  return result;
}

}  // namespace drelix::jinja
