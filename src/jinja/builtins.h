// The builtin tables: one name-to-function table per value class (methods and
// filters) and the global table of functions and tests (tests stored as
// "test_is_" + name). Tables are function-local statics, built once and then
// only read, so concurrent renders share them.
#pragma once

#include "jinja/func_args.h"
#include "jinja/value.h"

namespace drelix::jinja {

const builtin_table& global_builtins();
const builtin_table& array_builtins();
const builtin_table& bool_builtins();
const builtin_table& float_builtins();
const builtin_table& int_builtins();
const builtin_table& none_builtins();
const builtin_table& object_builtins();
const builtin_table& string_builtins();
const builtin_table& undefined_builtins();
const builtin_table& empty_builtins();

// The test behind the `in` and `not in` operators.
bool call_in_test(context& ctx, const value& a, const value& b);

// Shared bodies registered in several tables.
value builtin_default(const func_args& args);
value builtin_slice(const func_args& args);

// Class checks with the uniform "expected value of type" message.
void require_array(const std::string& name, const value& v);
void require_int(const std::string& name, const value& v);
void require_string(const std::string& name, const value& v);
void require_object(const std::string& name, const value& v);

}  // namespace drelix::jinja
