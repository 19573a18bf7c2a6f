/*
 * Executes for loops in two passes. The first evaluates the iterable, turns it into a list of
 * items, checks that each fits the loop variables and applies the optional filter. The second runs
 * the body for each kept item, so the loop object can report the final length and both neighbours.
 * One loop scope serves all iterations, while the else block runs in the enclosing scope.
 */
#include <stdexcept>

#include "jinja/execute.h"
#include "jinja/unicode.h"

namespace drelix::jinja {
namespace {

// Binds the loop variable(s) of one item in a scope.
struct setter {
  // make_setter fills exactly one of name and tuple. Both point into the template tree, which must
  // outlive the setter.
  const identifier* name = nullptr;  // a single loop variable
  const tuple_literal* tuple = nullptr;  // or several, unpacked from the item
  value bound;

  void operator()(context& scope) const {
    if (name != nullptr) {
      scope.set(name->name, bound);
      return;
    }
    for (std::size_t j = 0; j < tuple->elements.size(); ++j) {
      const auto* target = dynamic_cast<const identifier*>(tuple->elements[j].get());
      if (target == nullptr) {
        throw std::runtime_error("Cannot unpack non-identifier type: " + tuple->elements[j]->type_name());
      }
      // Indexing needs no check here because make_setter has compared the tuple's size with the
      // item's.
      scope.set(target->name, bound->array_val[j]);
    }
  }
};

setter make_setter(const expression& loopvar, const value& item, bool iterating_object) {
  if (const auto* name = dynamic_cast<const identifier*>(&loopvar)) {
    // Object items are key and value pairs, so a single variable gets just the key. For {"a": 1},
    // "k" binds "a", while "k, v" takes the tuple path below and binds "a" and 1.
    return setter{name, nullptr, iterating_object ? item->array_val[0] : item};
  }
  if (const auto* tuple = dynamic_cast<const tuple_literal*>(&loopvar)) {
    if (!is_array(item)) throw std::runtime_error("Cannot unpack non-iterable type: " + item->type_name());
    const auto& elements = item->as_array();
    if (elements.size() < tuple->elements.size()) throw std::runtime_error("Too few items to unpack");
    if (elements.size() > tuple->elements.size()) throw std::runtime_error("Too many items to unpack");
    return setter{nullptr, tuple, item};
  }
  throw std::runtime_error("Invalid loop variable(s): " + loopvar.type_name());
}

// Positions count kept items only. With three items and i = 0, index is 1, index0 is 0, revindex
// is 3, revindex0 is 2, first is true and last is false. The first item has no previtem and the
// last no nextitem; both are then undefined, and kept is not read out of range.
value make_loop_object(const std::vector<value>& kept, std::size_t i) {
  // Keys are immutable strings, shared by every loop object.
  static const value keys[] = {make_string("index"),    make_string("index0"), make_string("revindex"),
                               make_string("revindex0"), make_string("first"),  make_string("last"),
                               make_string("length"),   make_string("previtem"), make_string("nextitem")};
  const auto n = static_cast<std::int64_t>(kept.size());
  const auto index = static_cast<std::int64_t>(i);
  auto loop = std::make_shared<value_object_t>();
  loop->has_builtins = false;
  // The keys are distinct, so each member is appended as a new entry (what
  // insert would do) without searching.
  loop->object_val = {
      {keys[0], make_int(index + 1)},
      {keys[1], make_int(index)},
      {keys[2], make_int(n - index)},
      {keys[3], make_int(n - index - 1)},
      {keys[4], make_bool(index == 0)},
      {keys[5], make_bool(index + 1 == n)},
      {keys[6], make_int(n)},
      {keys[7], i > 0 ? kept[i - 1] : make_undefined("previtem")},
      {keys[8], index + 1 < n ? kept[i + 1] : make_undefined("nextitem")},
  };
  return loop;
}

}  // namespace

value for_statement::execute_impl(context& ctx) const {
  // The copy keeps bindings made by the loop out of ctx. It is reused by every iteration, so a
  // variable set in one is still there in the next.
  auto loop_scope = context::child_of(ctx);
  const expression* subject = iterable.get();
  const expression* filter = nullptr;
  // A select expression is taken apart instead of executed: its left side is iterated and its test
  // becomes the per-item filter.
  if (const auto* select = dynamic_cast<const select_expression*>(iterable.get())) {
    subject = select->lhs.get();
    filter = select->test.get();
  }
  value iterated = subject->execute(*loop_scope);
  // An undefined iterable counts as empty, so the loop runs its else block instead of failing.
  if (iterated->is_undefined()) iterated = make_array();
  const bool iterating_object = is_object(iterated);
  if (!is_array(iterated) && !iterating_object && !is_string(iterated)) {
    throw std::runtime_error("Expected iterable or object type in for loop: got " + iterated->type_name());
  }

  std::vector<value> items;
  if (iterating_object) {
    for (const auto& entry : iterated->as_object()) items.push_back(make_pair_tuple(entry.first, entry.second));
  } else if (is_string(iterated)) {
    const string& text = iterated->str_val;
    for (const auto& point : decode_code_points(text.str())) {
      // This loop executes no nodes, so it calls the hook itself; otherwise a long string could
      // not be interrupted while it is split.
      if (ctx.execute_hook) ctx.execute_hook();
      items.push_back(make_string(text.byte_slice(point.begin, point.end)));
    }
  } else {
    // The list is the loop's own, so adding to the array in the body does not change which items
    // are visited.
    items = iterated->as_array();
  }

  std::vector<value> kept;
  std::vector<setter> setters;
  kept.reserve(items.size());
  setters.reserve(items.size());
  for (const auto& item : items) {
    // Built for every item before the body first runs, so an item that cannot be unpacked fails
    // the loop before it produces any text.
    setter set = make_setter(*loopvar, item, iterating_object);
    if (filter != nullptr) {
      // The filter runs in a scope of its own so its bindings never leak.
      auto item_scope = context::child_of(*loop_scope);
      set(*item_scope);
      if (!filter->execute(*item_scope)->as_bool()) continue;
    }
    // Both lists grow together, so index i means the same item in each; filtered items enter
    // neither.
    kept.push_back(item);
    setters.push_back(std::move(set));
  }

  // Results are gathered as they arrive, which gives the same text as
  // gathering their list at the end.
  auto out = make_string();
  bool no_iteration = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Set before the loop variables, so a variable that is itself named loop replaces this object.
    loop_scope->set("loop", make_loop_object(kept, i));
    setters[i](*loop_scope);
    // The try block surrounds the whole body, so a signal skips its remaining nodes, while text
    // already gathered in out stays. A nested loop catches its own signals first.
    try {
      for (const auto& node : body) gather(node->execute(*loop_scope), *out);
    } catch (const continue_statement::signal&) {
      continue;
    } catch (const break_statement::signal&) {
      break;
    }
    no_iteration = false;
  }
  if (no_iteration && !default_block.empty()) {
    // Runs in ctx and not in loop_scope, so assignments made here remain visible after the loop.
    for (const auto& node : default_block) gather(node->execute(ctx), *out);
  }
  return out;
}

}  // namespace drelix::jinja
