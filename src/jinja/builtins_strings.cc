#include <optional>
#include <stdexcept>

#include "jinja/builtins_bodies.h"
#include "jinja/exceptions.h"
#include "jinja/unicode.h"

namespace drelix::jinja {
namespace {

std::optional<std::string> read_chars(const func_args& args) {
  const value chars = args.get_kwarg_or_pos("chars", 1);
  if (chars->is_undefined()) return std::nullopt;
  return chars->as_string().str();
}

value strip_with(const func_args& args, bool left, bool right) {
  return make_string(args.args[0]->str_val.strip(read_chars(args), left, right));
}

value split_with(const func_args& args, bool reverse) {
  args.ensure_count(1, 3);
  const value separator = args.get_kwarg_or_pos("sep", 1);
  const value maxsplit = args.get_kwarg_or_pos("maxsplit", 2);
  std::optional<std::string> sep;
  if (!separator->is_undefined() && !separator->is_none()) sep = separator->as_string().str();
  const std::int64_t limit = maxsplit->is_undefined() ? -1 : maxsplit->as_int();
  auto result = make_array();
  for (auto& piece : args.get_pos(0)->as_string().split(sep, limit, reverse)) {
    result->array_val.push_back(make_string(piece));
  }
  return result;
}

}  // namespace

value string_strip(const func_args& args) {
  if (args.count() == 0 || !is_string(args.args[0])) throw raised_exception("strip() first argument must be a string");
  return strip_with(args, true, true);
}

value string_lstrip(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return strip_with(args, true, false);
}

value string_rstrip(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return strip_with(args, false, true);
}

value string_length(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return make_int(args.args[0]->str_val.length());
}

value string_startswith(const func_args& args) {
  args.ensure_count(2, 999);
  require_string(args.name, args.get_pos(0));
  require_string(args.name, args.get_pos(1));
  const std::string text = args.args[0]->str_val.str();
  const std::string prefix = args.args[1]->str_val.str();
  return make_bool(prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0);
}

value string_endswith(const func_args& args) {
  args.ensure_count(2, 999);
  require_string(args.name, args.get_pos(0));
  require_string(args.name, args.get_pos(1));
  const std::string text = args.args[0]->str_val.str();
  const std::string suffix = args.args[1]->str_val.str();
  return make_bool(suffix.size() <= text.size() &&
                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
}

value string_split(const func_args& args) { return split_with(args, false); }
value string_rsplit(const func_args& args) { return split_with(args, true); }

value string_replace(const func_args& args) {
  args.ensure_count(3, 4);
  const string subject = args.get_pos(0)->as_string();
  const std::string old_text = args.get_pos(1)->as_string().str();
  const string replacement = args.get_pos(2)->as_string();
  const value count_arg = args.get_kwarg_or_pos("count", 3);
  std::int64_t remaining = -1;
  if (!count_arg->is_undefined() && !count_arg->is_none()) {
    remaining = count_arg->as_int();
    if (remaining < 0) remaining = -1;
  }
  if (remaining == 0) return make_string(subject);
  const std::string text = subject.str();
  string result;
  if (old_text.empty()) {
    result.append(replacement);
    if (remaining > 0) --remaining;
    const auto points = decode_code_points(text);
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (remaining == 0) {
        result.append(subject.byte_slice(points[i].begin, text.size()));
        break;
      }
      result.append(subject.byte_slice(points[i].begin, points[i].end));
      result.append(replacement);
      if (remaining > 0) --remaining;
    }
    return make_string(result);
  }
  std::uint64_t c = 0;
  while (true) {
    args.run_hook();
    if (text.size() - c < old_text.size()) break;
    const auto found = text.find(old_text, c);
    if (found == std::string::npos) break;
    result.append(subject.byte_slice(c, found));
    result.append(replacement);
    c = found + old_text.size();
    if (remaining > 0 && --remaining == 0) break;
  }
  result.append(subject.byte_slice(c, text.size()));
  return make_string(result);
}

value string_string(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return make_string(args.args[0]->str_val);
}

value string_safe(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return args.args[0];
}

// ---- objects -----------------------------------------------------------------

value object_get(const func_args& args) {
  args.ensure_count(2, 3);
  const value receiver = args.get_pos(0);
  if (!is_object(receiver)) throw raised_exception("get: first argument must be an object");
  const value key = args.get_pos(1);
  if (!is_string(key)) throw raised_exception("get: second argument must be a string (key)");
  return receiver->get_key(key, args.count() > 2 ? args.args[2] : make_undefined());
}

value object_keys(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  auto result = make_array();
  for (const auto& entry : args.args[0]->object_val) result->array_val.push_back(entry.first);
  return result;
}

value object_values(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  auto result = make_array();
  for (const auto& entry : args.args[0]->object_val) result->array_val.push_back(entry.second);
  return result;
}

value object_items(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  auto result = make_array();
  for (const auto& entry : args.args[0]->object_val) {
    result->array_val.push_back(make_pair_tuple(entry.first, entry.second));
  }
  return result;
}

value object_length(const func_args& args) {
  args.ensure_count(1, 999);
  require_object(args.name, args.get_pos(0));
  return make_int(static_cast<std::int64_t>(args.args[0]->object_val.size()));
}

value object_string(const func_args& args) {
  args.ensure_count(1, 999);
  return make_string(args.get_pos(0)->as_string());
}

}  // namespace drelix::jinja
