/*
 * Evaluates names, literals, keyword arguments and member access in template expressions. Nodes
 * with children execute them in the same context and combine the results. For member access,
 * resolve() classifies the property node ahead of time and stores the outcome in fields, which
 * execute_impl uses to choose between slices, builtins, object entries and indexes. A missing
 * entry or an index out of range gives an undefined value, while a property of an unsuitable type
 * throws.
 */
#include <stdexcept>

#include "jinja/builtins.h"
#include "jinja/execute.h"
#include "jinja/func_args.h"
#include "jinja/unicode.h"

namespace drelix::jinja {

value identifier::execute_impl(context& ctx) const {
  value v = ctx.get(name);
  // Context variables shadow the global builtins. A variable that holds undefined counts as
  // missing, so a global of the same name is used instead.
  if (!v->is_undefined()) return v;
  const auto& globals = global_builtins();
  const auto found = globals.find(name);
  if (found != globals.end()) return std::make_shared<value_func_t>(name, found->second);
  return v;
}

// A frozen value is handed out as the same shared object on each execution; without one, a new
// value is made each time.
value integer_literal::execute_impl(context&) const { return frozen ? frozen : make_int(val); }
value float_literal::execute_impl(context&) const { return frozen ? frozen : make_float(val); }
value string_literal::execute_impl(context&) const { return frozen ? frozen : make_string(val); }

value array_literal::execute_impl(context& ctx) const {
  auto array = make_array();
  for (const auto& element : elements) array->array_val.push_back(element->execute(ctx));
  return array;
}

value tuple_literal::execute_impl(context& ctx) const {
  std::vector<value> values;
  for (const auto& element : elements) values.push_back(element->execute(ctx));
  return make_tuple(std::move(values));
}

value object_literal::execute_impl(context& ctx) const {
  auto object = make_object();
  for (const auto& pair : pairs) {
    // Each key is executed before its value, and pairs run in written order, which matters when
    // the expressions have side effects.
    const value key = pair.first->execute(ctx);
    const value v = pair.second->execute(ctx);
    object->insert(key, v);
  }
  return object;
}

value keyword_argument_expression::execute_impl(context& ctx) const {
  // The key is read as a name and not executed, so f(a=1) passes "a" even if a variable a exists.
  const auto* name = dynamic_cast<const identifier*>(key.get());
  if (name == nullptr) throw std::runtime_error("Keyword argument key must be identifiers");
  return std::make_shared<value_kwarg_t>(name->name, val->execute(ctx));
}

// Must run once computed and property are set and before execute_impl, which branches on these
// fields. At most one of the three pointers is non-null.
void member_expression::resolve() {
  slice = computed ? dynamic_cast<const slice_expression*>(property.get()) : nullptr;
  static_name = computed ? nullptr : dynamic_cast<const identifier*>(property.get());
  static_index = computed ? nullptr : dynamic_cast<const integer_literal*>(property.get());
  if (static_name != nullptr) {
    // The object's type is known only at execution, so the name is checked against the tables of
    // all these types. A false result lets execute_impl skip the builtin lookup.
    static_name_may_be_builtin = false;
    for (const builtin_table* table : {&array_builtins(), &bool_builtins(), &float_builtins(), &int_builtins(),
                                       &none_builtins(), &object_builtins(), &string_builtins(),
                                       &undefined_builtins()}) {
      if (table->count(static_name->name) > 0) static_name_may_be_builtin = true;
    }
  }
}

value member_expression::execute_impl(context& ctx) const {
  const value object_value = object->execute(ctx);
  if (computed) {
    if (slice != nullptr) {
      // The step is executed before the bounds, but the arguments are passed as start, stop, step.
      // Omitted bounds stay undefined and an omitted step is 1, so x[1:] passes 1, undefined, 1.
      const value step = slice->step_expr ? slice->step_expr->execute(ctx) : make_int(1);
      const value start = slice->start_expr ? slice->start_expr->execute(ctx) : make_undefined();
      const value stop = slice->stop_expr ? slice->stop_expr->execute(ctx) : make_undefined();
      const value method = lookup_builtin(ctx, "slice", object_value, lookup_mode::error_when_missing);
      func_args args;
      args.ctx = &ctx;
      args.push_back(start);
      args.push_back(stop);
      args.push_back(step);
      return method->invoke(args);
    }
  }
  value p;
  if (computed) {
    p = property->execute(ctx);
  } else if (const auto* index = static_index) {
    if (index->val < 0) throw std::runtime_error("Static member property cannot be negative");
    p = make_int(index->val);
  } else if (const auto* name = static_name) {
    // Functions and keyword arguments have no builtins at all: asking is the error.
    if (static_name_may_be_builtin || is_func(object_value) || is_kwarg(object_value)) {
      // In the dotted form a builtin of the object's type wins over an entry with the same key.
      // The computed form obj["name"] asks the entries first and the builtins second.
      if (const builtin_fn* method = find_builtin(object_value, name->name)) {
        return std::make_shared<value_func_t>(name->name, *method, object_value);
      }
    }
    // The common case, a member of an object, needs no key value.
    if (is_object(object_value)) {
      if (const value* found = static_cast<const value_object_t&>(*object_value).find_text(name->name)) {
        // An entry that holds undefined is treated as missing and goes on to the general lookup
        // below.
        if (!(*found)->is_undefined()) return *found;
      }
    }
    p = make_string(name->name);
  } else {
    throw std::runtime_error("Static member property must be an identifier");
  }

  value result = make_undefined("object_property");
  // The order of these checks matters: an undefined key gives undefined on any object, but an
  // unhashable key throws even when the object is undefined.
  if (p->is_undefined()) return result;
  if (!p->is_hashable()) throw std::runtime_error("Type: " + p->type_name() + " is not allowed as object key");
  if (object_value->is_undefined()) return result;
  if (is_object(object_value)) {
    result = object_value->get_key(p, result);
    if (result->is_undefined()) {
      result = lookup_builtin(ctx, p->as_string().str(), object_value, lookup_mode::undefined_when_missing);
    }
    return result;
  }
  if (is_array(object_value) || is_string(object_value)) {
    if (is_int(p)) {
      std::int64_t i = p->int_val;
      if (is_array(object_value)) {
        const value found = object_value->find_index(i);
        return found ? found : result;
      }
      const string& text = object_value->str_val;
      const auto points = decode_code_points(text.str());
      const auto n = static_cast<std::int64_t>(points.size());
      // Indexes count code points, not bytes, and negative ones count from the end. For "né!"
      // there are 3 points, so -1 becomes 2 and selects bytes 3 to 4; -4 becomes -1 and gives
      // undefined.
      if (i < 0) i += n;
      if (i >= 0 && i < n) {
        const auto& point = points[static_cast<std::size_t>(i)];
        return make_string(text.byte_slice(point.begin, point.end));
      }
      return result;
    }
    // On arrays and strings a string property can only name a builtin.
    if (is_string(p)) return lookup_builtin(ctx, p->str_val.str(), object_value, lookup_mode::undefined_when_missing);
    throw std::runtime_error("Cannot access property with non-string/non-number: got " + p->type_name());
  }
  if (is_string(p)) return lookup_builtin(ctx, p->str_val.str(), object_value, lookup_mode::undefined_when_missing);
  throw std::runtime_error("Cannot access property with non-string: got " + p->type_name());
}

}  // namespace drelix::jinja
