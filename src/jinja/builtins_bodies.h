// Internal: builtin bodies shared between the table definitions.
#pragma once

#include "jinja/builtins.h"

namespace drelix::jinja {

// Global functions and tests.
value builtin_raise_exception(const func_args& args);
// Accepts keyword arguments only; a call without arguments yields an empty object.
value builtin_namespace(const func_args& args);
// One argument is the stop; two or three are start, stop and optional step. The stop itself is
// excluded.
value builtin_range(const func_args& args);
// Formats the time held in the context, not the clock, so calls agree while that value stays the
// same.
value builtin_strftime_now(const func_args& args);
// Position 0 is the needle and position 1 the container, the order in which call_in_test pushes
// them.
value test_is_in(const func_args& args);

// Arrays.
value array_list(const func_args& args);
value array_first(const func_args& args);
value array_last(const func_args& args);
value array_length(const func_args& args);
value array_join(const func_args& args);
value array_string(const func_args& args);
value array_map(const func_args& args);
value array_append(const func_args& args);
value array_pop(const func_args& args);
value array_reverse(const func_args& args);
// The argument count decides whether a test, an attribute or both are applied; array_reject reads
// its arguments alike and keeps the complement.
value array_select(const func_args& args);
value array_reject(const func_args& args);
// Returns a new sequence, a tuple when the receiver is one.
value array_sort(const func_args& args);
// An empty array gives undefined, not an error; the same holds for array_max.
value array_min(const func_args& args);
value array_max(const func_args& args);

// Strings.
value string_strip(const func_args& args);
value string_lstrip(const func_args& args);
value string_rstrip(const func_args& args);
value string_length(const func_args& args);
value string_startswith(const func_args& args);
value string_endswith(const func_args& args);
value string_split(const func_args& args);
value string_rsplit(const func_args& args);
value string_replace(const func_args& args);
value string_string(const func_args& args);
value string_safe(const func_args& args);
value string_upper(const func_args& args);
value string_lower(const func_args& args);
value string_title(const func_args& args);
value string_capitalize(const func_args& args);
value string_indent(const func_args& args);
value string_format(const func_args& args);
// Text that does not parse, or whose number leaves the 32-bit range, gives the default, or 0
// without one.
value string_int(const func_args& args);
value string_float(const func_args& args);

// Scalars.
value int_abs(const func_args& args);
value int_int(const func_args& args);
value int_float(const func_args& args);
value float_abs(const func_args& args);
// Drops the fraction towards zero.
value float_int(const func_args& args);
value float_float(const func_args& args);
value bool_int(const func_args& args);
value bool_float(const func_args& args);
value bool_string(const func_args& args);
value none_string(const func_args& args);
value test_is_divisibleby(const func_args& args);

// Objects.
value object_get(const func_args& args);
value object_keys(const func_args& args);
value object_values(const func_args& args);
value object_items(const func_args& args);
value object_length(const func_args& args);
value object_string(const func_args& args);
// Returns an object with reordered entries, not a list of pairs.
value object_dictsort(const func_args& args);

}  // namespace drelix::jinja
