/*
 * Creates the scopes of a render and looks up their variables. A root context sets up the shared
 * state; child and closure scopes start without variables, receive a copy of another scope's, and
 * then adopt the settings of the context they were made from.
 */
#include "jinja/context.h"

#include <ctime>
#include <stdexcept>

namespace drelix::jinja {

context::context(std::string text)
    : source(std::make_shared<const std::string>(std::move(text))),
      globals(std::make_shared<value_object_t>()),
      retained_scopes(std::make_shared<std::vector<std::shared_ptr<value_object_t>>>()) {
  globals->has_builtins = false;
  globals->insert("true", make_bool(true));
  globals->insert("True", make_bool(true));
  globals->insert("false", make_bool(false));
  globals->insert("False", make_bool(false));
  globals->insert("none", make_none());
  globals->insert("None", make_none());
  // Read once per root and handed down by adopt_settings, so all scopes of a render see the same
  // time.
  now = static_cast<std::int64_t>(std::time(nullptr));
}

// Leaves source and retained_scopes null, so adopt_settings must follow before the scope is used
// to execute nodes.
context::context(no_variables)
    : globals(std::make_shared<value_object_t>()) {
  globals->has_builtins = false;
}

std::unique_ptr<context> context::copy_scope(const value_object_t& variables) {
  // Equivalent to a fresh context with the parent's entries inserted: every
  // scope holds the six predefined names first, so a copy keeps the same
  // order and values.
  auto scope = std::unique_ptr<context>(new context(no_variables{}));
  // The entries and their lookup index belong together, so both are copied.
  scope->globals->object_val = variables.object_val;
  scope->globals->index = variables.index;
  return scope;
}

void context::adopt_settings(const context& from) {
  now = from.now;
  execute_hook = from.execute_hook;
  source = from.source;
  // The pointer is shared, so every scope adds to one list, whereas macro_depth below is a
  // separate count in each scope.
  retained_scopes = from.retained_scopes;
  macro_depth = from.macro_depth;
}

std::unique_ptr<context> context::child_of(const context& parent) {
  auto scope = copy_scope(*parent.globals);
  scope->adopt_settings(parent);
  return scope;
}

std::unique_ptr<context> context::closure_of(const std::weak_ptr<value_object_t>& defining, const context& caller) {
  // The lock keeps the defining scope alive while it is copied. Variables come from that scope,
  // but the settings, including macro_depth, come from the caller.
  const auto locked = defining.lock();
  if (!locked) throw std::runtime_error("macro definition scope has expired");
  auto scope = copy_scope(*locked);
  scope->adopt_settings(caller);
  return scope;
}

value context::get(const std::string& name) const {
  if (const value* found = globals->find_text(name)) return *found;
  return make_undefined(name);
}

}  // namespace drelix::jinja
