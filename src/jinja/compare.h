// The one value ordering of the template engine (ordering tests, sort keys).
#pragma once

#include "jinja/value.h"

namespace drelix::jinja {

enum class compare_op : int { equal = 0, greater_equal = 1, greater = 2, less = 3, not_equal = 4 };

// Numbers (ints, floats, bools) by their double forms, strings bytewise;
// other pairs throw raised_exception "Cannot order {a} and {b}".
bool compare(const value& a, const value& b, compare_op op);

}  // namespace drelix::jinja
