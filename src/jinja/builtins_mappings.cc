/*
 * Read access to objects for templates, working on the ordered entry list object_val. Keys, values
 * and items walk that list in the same direction, so their results line up index by index while
 * the object is unchanged. Each returns a new array holding the entries' values, and object_get is
 * the one lookup by key.
 */
#include "jinja/builtins_bodies.h"
#include "jinja/exceptions.h"

namespace drelix::jinja {

value object_get(const func_args& args) {
  args.ensure_count(2, 3);
  const value receiver = args.get_pos(0);
  if (!is_object(receiver)) throw raised_exception("get: first argument must be an object");
  const value key = args.get_pos(1);
  if (!is_string(key)) throw raised_exception("get: second argument must be a string (key)");
  // The fallback handed to the lookup is the third argument, or none when there are just two.
  return receiver->get_key(key, args.count() == 3 ? args.args[2] : make_none());
}

value object_keys(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  auto result = make_array();
  for (const auto& entry : args.args[0]->object_val) result->array_val.push_back(entry.first);
  return result;
}

value object_values(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  auto result = make_array();
  for (const auto& entry : args.args[0]->object_val) result->array_val.push_back(entry.second);
  return result;
}

value object_items(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  auto result = make_array();
  for (const auto& entry : args.args[0]->object_val) {
    // Each entry becomes a two-element tuple of key and value, which a template loop can unpack.
    result->array_val.push_back(make_pair_tuple(entry.first, entry.second));
  }
  return result;
}

value object_length(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  return make_int(static_cast<std::int64_t>(args.args[0]->object_val.size()));
}

// No class check here: position 0 is converted by its own as_string, whatever it is.
value object_string(const func_args& args) {
  args.ensure_count(1, 999);
  return make_string(args.get_pos(0)->as_string());
}

}  // namespace drelix::jinja
