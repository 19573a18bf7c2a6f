#include "jinja/compare.h"

#include "jinja/exceptions.h"

namespace drelix::jinja {

bool compare(const value& a, const value& b, compare_op op) {
  if (op == compare_op::equal) return a->equals(*b);
  if (op == compare_op::not_equal) return !a->equals(*b);
  int order = 0;
  if (a->is_numeric() && b->is_numeric()) {
    const double x = a->as_float();
    const double y = b->as_float();
    switch (op) {
      case compare_op::greater_equal: return x >= y;
      case compare_op::greater: return x > y;
      default: return x < y;
    }
  }
  if (is_string(a) && is_string(b)) {
    // std::string::compare orders by unsigned bytes (char_traits<char>::lt
    // compares as unsigned char).
    order = a->str_val.str().compare(b->str_val.str());
    switch (op) {
      case compare_op::greater_equal: return order >= 0;
      case compare_op::greater: return order > 0;
      default: return order < 0;
    }
  }
  throw raised_exception("Cannot order " + a->type_name() + " and " + b->type_name());
}

}  // namespace drelix::jinja
