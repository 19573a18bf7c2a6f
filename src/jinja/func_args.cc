/*
 * Checks argument counts and looks up arguments in the args vector, where positional and keyword
 * entries share one index space.
 */
#include "jinja/func_args.h"

#include <stdexcept>

#include "jinja/context.h"
#include "jinja/exceptions.h"

namespace drelix::jinja {

void func_args::ensure_count(std::uint64_t min, std::uint64_t max) const {
  if (count() >= min && count() <= max) return;
  throw std::runtime_error("Function '" + name + "' expected between " + std::to_string(min) + " and " +
                           std::to_string(max) + " arguments, got " + std::to_string(count()));
}

value func_args::get_pos(std::uint64_t i) const {
  if (i < count()) return args[i];
  throw raised_exception("Function '" + name + "' expected at least " + std::to_string(i + 1) + " arguments, got " +
                         std::to_string(count()));
}

value func_args::get_pos_or(std::uint64_t i, value fallback) const { return i < count() ? args[i] : fallback; }

value func_args::get_kwarg(const std::string& key, value fallback) const {
  for (const auto& arg : args) {
    // Positional entries fail the cast and are skipped; the first entry with a matching key wins.
    if (const auto* kw = dynamic_cast<const value_kwarg_t*>(arg.get()); kw != nullptr && kw->key == key) {
      return kw->val;
    }
  }
  return fallback;
}

value func_args::get_kwarg_or_pos(const std::string& key, std::uint64_t i) const {
  // The keyword form takes precedence over the position. The is_kwarg test below keeps a keyword
  // entry from being read by index: in tojson(x, indent=2) the entry at index 1 is not mistaken
  // for ensure_ascii.
  value v = get_kwarg(key, make_undefined());
  if (!v->is_undefined()) return v;
  if (i < count() && !is_kwarg(args[i])) return args[i];
  return v;
}

void func_args::run_hook() const {
  if (ctx != nullptr && ctx->execute_hook) ctx->execute_hook();
}

}  // namespace drelix::jinja
