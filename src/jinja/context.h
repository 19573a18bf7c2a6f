// The render context of the template engine: the variables of one scope, the
// render time, the statement hook (the render's interruption point), the
// template source for error excerpts, and the render-wide list that keeps
// macro defining scopes alive. One render, one thread; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jinja/value.h"

namespace drelix::jinja {

class statement;

class context {
 public:
  using node_visitor = std::function<void(bool leaf, const statement* node,
                                          const std::vector<std::pair<std::string, std::vector<const statement*>>>&)>;

  // A root context: predefined true/True/false/False/none/None variables, the
  // current time, an empty hook and a new kept-alive list.
  explicit context(std::string source = {});

  // A child scope (loops, items, call blocks): copies the parent's variables.
  static std::unique_ptr<context> child_of(const context& parent);
  // A closure scope (macros, caller): copies the defining scope's variables as
  // they are now. Throws "macro definition scope has expired".
  static std::unique_ptr<context> closure_of(const std::weak_ptr<value_object_t>& scope, const context& caller);

  // The variable, or a new undefined value hinted with the name.
  value get(const std::string& name) const;
  void set(const std::string& name, const value& v) { globals->insert(name, v); }

  std::shared_ptr<const std::string> source;
  std::int64_t now = 0;
  std::function<void()> execute_hook;
  node_visitor visitor;
  std::shared_ptr<value_object_t> globals;
  std::shared_ptr<std::vector<std::shared_ptr<value_object_t>>> retained_scopes;
  // Nesting of macro and caller invocations, carried into closure scopes.
  int macro_depth = 0;

 private:
  struct no_variables {};
  explicit context(no_variables);
  // A scope whose variables are a copy of `variables` (which, like every
  // scope, starts with the six predefined names).
  static std::unique_ptr<context> copy_scope(const value_object_t& variables);
  void adopt_settings(const context& from);
};

}  // namespace drelix::jinja
