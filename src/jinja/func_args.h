// The argument pack of every builtin, macro and function value call. The
// operand (or bound value) is entry 0; keyword arguments stay at their written
// positions as value_kwarg_t entries, so counts and indexes include them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jinja/value.h"

namespace drelix::jinja {

struct func_args {
  std::string name;
  context* ctx = nullptr;  // not owned; the executing context
  std::vector<value> args;

  std::uint64_t count() const { return args.size(); }
  // Throws std::runtime_error "Function '{name}' expected between {min} and
  // {max} arguments, got {count}".
  void ensure_count(std::uint64_t min, std::uint64_t max) const;
  // Throws raised_exception "Function '{name}' expected at least {i+1}
  // arguments, got {count}".
  value get_pos(std::uint64_t i) const;
  value get_pos_or(std::uint64_t i, value fallback) const;
  value get_kwarg(const std::string& key, value fallback) const;
  value get_kwarg_or_pos(const std::string& key, std::uint64_t i) const;
  void push_back(value v) { args.push_back(std::move(v)); }
  void push_front(value v) { args.insert(args.begin(), std::move(v)); }

  // Runs the executing context's statement hook (the render's interruption
  // point) when one is set.
  void run_hook() const;
};

}  // namespace drelix::jinja
