/*
 * Evaluates calls, filters, tests and macros. Filters and tests are resolved by name to table
 * entries and receive their operand in slot 0, while a plain call evaluates its callee to a
 * function value and invokes it. Macros and call blocks become function values that open a new
 * scope per invocation, bind the arguments and run the body. Those values keep raw pointers to
 * syntax tree nodes and a weak pointer to the defining scope, so the tree must outlive them.
 */
#include <map>
#include <stdexcept>

#include "jinja/builtins.h"
#include "jinja/execute.h"
#include "jinja/func_args.h"
#include "jinja/limits.h"

namespace drelix::jinja {
namespace {

// Applied to filter names only; test names are looked up as written. "x|count" therefore finds the
// length row.
std::string alias(const std::string& name) {
  if (name == "count") return "length";
  if (name == "d") return "default";
  if (name == "e") return "escape";
  if (name == "trim") return "strip";
  return name;
}

bool converts_to_string(const std::string& name) {
  return name == "capitalize" || name == "lower" || name == "replace" || name == "strip" || name == "title" ||
         name == "upper" || name == "wordcount";
}

// Macro and caller invocations nest through closure scopes; bound them so a
// recursive macro fails with a template error instead of exhausting the stack.
std::unique_ptr<context> enter_closure(const std::weak_ptr<value_object_t>& scope, const context& caller) {
  auto closure = context::closure_of(scope, caller);
  // The count is raised on the new closure, not on the caller, so nothing has to be undone when
  // the macro returns or throws. A depth equal to the limit is still allowed.
  if (++closure->macro_depth > kMaxMacroDepth) {
    throw std::runtime_error("Macro call nesting exceeds " + std::to_string(kMaxMacroDepth) + " levels");
  }
  return closure;
}

}  // namespace

// Returns null for a miss. A hit points into a static table, so it may be kept after v is gone.
const builtin_fn* find_builtin(const value& v, const std::string& name) {
  const builtin_table& table = v->get_builtins();
  const auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

value lookup_builtin(context&, const std::string& name, const value& v, lookup_mode mode) {
  if (const builtin_fn* found = find_builtin(v, name)) return std::make_shared<value_func_t>(name, *found, v);
  if (mode == lookup_mode::error_when_missing) {
    throw std::runtime_error("Unknown (built-in) filter '" + name + "' for type " + v->type_name());
  }
  return make_undefined(name);
}

namespace {

// Calls the builtin `name` of v as its bound function value would: the name
// set, v in front of the arguments. Throws the unknown-filter error.
value call_builtin(context& ctx, const std::string& name, const value& v, func_args args) {
  const builtin_fn* found = find_builtin(v, name);
  // Called only for its throw: the repeated lookup misses too, and this mode turns a miss into an
  // error, so the null pointer is not dereferenced below.
  if (found == nullptr) lookup_builtin(ctx, name, v, lookup_mode::error_when_missing);
  args.name = name;
  args.args.insert(args.args.begin(), v);
  return (*found)(args);
}

}  // namespace

value apply_filter(const value& v, const expression& filter, context& ctx) {
  func_args args;
  args.ctx = &ctx;
  // Leaves room for the operand, which call_builtin inserts at the front, plus three arguments,
  // without a reallocation.
  args.args.reserve(4);
  if (const auto* name = dynamic_cast<const identifier*>(&filter)) {
    const std::string filter_name = alias(name->name);
    value operand = v;
    // Only a bare filter name converts its operand, so "5|upper" works on "5"; the form with
    // parentheses passes the operand as it is. Undefined is left alone because its own table
    // already answers these names.
    if (!operand->is_undefined() && !is_string(operand) && converts_to_string(filter_name)) {
      operand = make_string(operand->as_string());
    }
    return call_builtin(ctx, filter_name, operand, std::move(args));
  }
  if (const auto* call = dynamic_cast<const call_expression*>(&filter)) {
    const auto* callee = dynamic_cast<const identifier*>(call->callee.get());
    if (callee == nullptr) throw std::runtime_error("Filter callee must be an identifier");
    const std::string filter_name = alias(callee->name);
    for (const auto& arg : call->args) args.push_back(arg->execute(ctx));
    return call_builtin(ctx, filter_name, v, std::move(args));
  }
  throw std::runtime_error("Invalid filter expression");
}

// Binds arguments to parameters in declaration order, preferring a keyword, then a position, then
// the default, then undefined. For parameters (a, b=2) and the call (1), a takes 1 from its
// position and b evaluates its default to 2.
void bind_macro_args(const std::string& macro_name, const expressions& params, const func_args& args,
                     context& scope) {
  std::map<std::string, value> keywords;
  std::vector<value> positional;
  for (const auto& arg : args.args) {
    if (const auto* kw = dynamic_cast<const value_kwarg_t*>(arg.get())) {
      if (!keywords.emplace(kw->key, kw->val).second) throw std::runtime_error("duplicate macro argument: " + kw->key);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > params.size()) throw std::runtime_error("too many arguments to macro " + macro_name);
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::string name;
    const expression* fallback = nullptr;
    if (const auto* plain = dynamic_cast<const identifier*>(params[i].get())) {
      name = plain->name;
    } else if (const auto* kw = dynamic_cast<const keyword_argument_expression*>(params[i].get());
               kw != nullptr && dynamic_cast<const identifier*>(kw->key.get()) != nullptr) {
      name = static_cast<const identifier*>(kw->key.get())->name;
      fallback = kw->val.get();
    } else {
      throw std::runtime_error("invalid parameter in macro " + macro_name);
    }
    value bound;
    const auto keyword = keywords.find(name);
    if (keyword != keywords.end()) {
      // The parameter was already filled by position, as with (5, a=1) for a first parameter named
      // a.
      if (i < positional.size()) throw std::runtime_error("duplicate macro argument: " + name);
      bound = keyword->second;
      // Each used keyword is removed, so whatever remains after the loop matched no parameter and
      // is reported as unknown.
      keywords.erase(keyword);
    } else if (i < positional.size()) {
      bound = positional[i];
    } else if (fallback != nullptr) {
      // Runs in the macro's scope, where earlier parameters are already set, so a default may
      // refer to a parameter to its left but not to a later one.
      bound = fallback->execute(scope);
    } else {
      bound = make_undefined(name);
    }
    scope.set(name, bound);
  }
  if (!keywords.empty()) throw std::runtime_error("unknown macro argument: " + keywords.begin()->first);
}

value call_expression::execute_impl(context& ctx) const {
  func_args pack;
  pack.ctx = &ctx;
  // Arguments are evaluated before the callee, so an error in an argument surfaces ahead of the
  // one for a callee that is not a function.
  for (const auto& arg : args) pack.push_back(arg->execute(ctx));
  const value function = callee->execute(ctx);
  if (!is_func(function)) throw std::runtime_error("Callee is not a function: got " + function->type_name());
  return function->invoke(pack);
}

value filter_expression::execute_impl(context& ctx) const { return apply_filter(operand->execute(ctx), *filter, ctx); }

value test_expression::execute_impl(context& ctx) const {
  func_args args;
  args.ctx = &ctx;
  // The operand must be pushed first: the test bodies expect it in slot 0, with the arguments in
  // parentheses after it.
  args.push_back(operand->execute(ctx));
  std::string name;
  if (const auto* plain = dynamic_cast<const identifier*>(test.get())) {
    name = plain->name;
  } else if (const auto* call = dynamic_cast<const call_expression*>(test.get())) {
    const auto* callee = dynamic_cast<const identifier*>(call->callee.get());
    if (callee == nullptr) throw std::runtime_error("Test callee must be an identifier");
    name = callee->name;
    for (const auto& arg : call->args) args.push_back(arg->execute(ctx));
  } else {
    throw std::runtime_error("Invalid test expression");
  }
  const auto& globals = global_builtins();
  const auto found = globals.find("test_is_" + name);
  if (found == globals.end()) throw std::runtime_error("Unknown test '" + name + "'");
  const value result = found->second(args);
  return negate ? make_bool(!result->as_bool()) : result;
}

value macro_statement::execute_impl(context& ctx) const {
  const auto* macro_name = dynamic_cast<const identifier*>(name.get());
  if (macro_name == nullptr) throw std::runtime_error("Macro name must be an identifier");
  // The function value is stored in the very scope it refers to, so a strong capture would form a
  // reference cycle. It holds the scope weakly, and this list keeps the scope alive.
  ctx.retained_scopes->push_back(ctx.globals);
  const std::weak_ptr<value_object_t> defining = ctx.globals;
  const macro_statement* node = this;
  const std::string function_name = macro_name->name;
  auto function = [node, function_name, defining](const func_args& args) -> value {
    auto scope = enter_closure(defining, *args.ctx);
    // The closure descends from the defining scope, so a caller set at the call site is fetched
    // from the calling context and copied in. This happens before binding, so default expressions
    // can use it.
    const value caller = args.ctx->get("caller");
    if (!caller->is_undefined()) scope->set("caller", caller);
    bind_macro_args(function_name, node->args, args, *scope);
    return execute_statements(node->body, *scope);
  };
  ctx.set(function_name, std::make_shared<value_func_t>(function_name, function));
  return make_undefined();
}

value call_statement::execute_impl(context& ctx) const {
  if (!call) throw std::runtime_error("Call statement requires a valid call expression");
  const value function = call->callee->execute(ctx);
  if (!is_func(function)) throw std::runtime_error("Callee is not a function: got " + function->type_name());
  // Holds caller in a child scope, so the name does not leak into the surrounding template.
  auto scope = context::child_of(ctx);
  const call_statement* node = this;
  const std::weak_ptr<value_object_t> defining = ctx.globals;
  auto caller = [node, defining](const func_args& args) -> value {
    auto caller_scope = enter_closure(defining, *args.ctx);
    bind_macro_args("caller", node->caller_args, args, *caller_scope);
    return execute_statements(node->body, *caller_scope);
  };
  scope->set("caller", std::make_shared<value_func_t>("caller", caller));
  func_args args;
  // The invoked macro looks for caller through args.ctx, so this must be the child scope. The
  // arguments themselves are evaluated in ctx and do not see the new caller.
  args.ctx = scope.get();
  for (const auto& arg : call->args) args.push_back(arg->execute(ctx));
  return function->invoke(args);
}

}  // namespace drelix::jinja
