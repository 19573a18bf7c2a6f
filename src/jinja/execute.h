// Internal helpers shared by the executor's source files.
#pragma once

#include <string>

#include "jinja/context.h"
#include "jinja/nodes.h"
#include "jinja/value.h"

namespace drelix::jinja {

enum class lookup_mode { error_when_missing, undefined_when_missing };

// The builtin `name` of v bound to v, or (undefined mode) an undefined value
// hinted with the name. Throws "Unknown (built-in) filter '{name}' for type
// {type}" in error mode.
value lookup_builtin(context& ctx, const std::string& name, const value& v, lookup_mode mode);

// The builtin `name` of v's table, or null (never allocates). Throws "has no
// builtins" for function and keyword-argument values.
const builtin_fn* find_builtin(const value& v, const std::string& name);

// Applies a filter node (identifier or call expression) to v.
value apply_filter(const value& v, const expression& filter, context& ctx);

// Binds macro (or caller) parameters in `scope` from the call's arguments.
void bind_macro_args(const std::string& macro_name, const expressions& params, const func_args& args,
                     context& scope);

// Gathers the text of a value into out (strings keep their parts).
void gather(const value& v, value_t& out);

}  // namespace drelix::jinja
