// The one value ordering of the template engine (ordering tests, operators,
// sort keys, min and max).
#pragma once

#include "jinja/value.h"

namespace drelix::jinja {

enum class compare_op : int { equal = 0, greater_equal = 1, greater = 2, less = 3, not_equal = 4 };

// Numbers (ints, floats, bools) by value, strings bytewise; other pairs throw
// raised_exception "Cannot order {a} and {b}". Integers compare exactly, also
// beyond 2^53; a NaN makes every ordering false.
bool compare(const value& a, const value& b, compare_op op);

// -1, 0 or 1 for two numeric values, exact for integers; requires neither to
// be NaN.
int compare_numbers(const value_t& a, const value_t& b);

// A strict weak ordering for sorting: compare's order, with NaN after every
// other number and equal to itself. Throws like compare for unorderable pairs.
bool sort_less(const value& a, const value& b);

}  // namespace drelix::jinja
