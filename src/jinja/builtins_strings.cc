/*
 * Implements the string filters, with the strip and split families funnelled through shared
 * helpers. The filters that cut text search in a plain std::string taken with str(), then apply
 * the byte offsets found there to byte_slice on the original string object. This relies on both
 * having the same byte layout, so an offset must come from the unmodified copy.
 */
#include <optional>
#include <stdexcept>

#include "jinja/builtins_bodies.h"
#include "jinja/exceptions.h"
#include "jinja/limits.h"
#include "jinja/unicode.h"

namespace drelix::jinja {
namespace {

std::optional<std::string> read_chars(const func_args& args) {
  const value chars = args.get_kwarg_or_pos("chars", 1);
  // An absent argument becomes nullopt, which strip() can tell apart from an explicitly given
  // empty set.
  if (chars->is_undefined()) return std::nullopt;
  return chars->as_string().str();
}

// Reads str_val without checking the type, so a caller must first establish that slot 0 is a
// string.
value strip_with(const func_args& args, bool left, bool right) {
  return make_string(args.args[0]->str_val.strip(read_chars(args), left, right));
}

value split_with(const func_args& args, bool reverse) {
  args.ensure_count(1, 3);
  const value separator = args.get_kwarg_or_pos("sep", 1);
  const value maxsplit = args.get_kwarg_or_pos("maxsplit", 2);
  std::optional<std::string> sep;
  // None and a missing sep both leave the optional empty, whereas an empty string is passed on as
  // a separator.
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
  if (!is_string(args.get_pos(0))) throw raised_exception("strip() first argument must be a string");
  return strip_with(args, true, true);
}

value string_upper(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return make_string(args.args[0]->str_val.to_upper());
}

value string_lower(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return make_string(args.args[0]->str_val.to_lower());
}

value string_title(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return make_string(args.args[0]->str_val.to_title());
}

value string_capitalize(const func_args& args) {
  args.ensure_count(1, 999);
  require_string(args.name, args.get_pos(0));
  return make_string(args.args[0]->str_val.capitalize());
}

// Prefixes lines with the indentation. For "a\n\nb\n" with width 2 and both flags off the result
// is "a\n\n  b\n"; with both on it is "  a\n  \n  b\n  ".
value string_indent(const func_args& args) {
  args.ensure_count(1, 4);
  const value width = args.get_kwarg_or_pos("width", 1);
  const bool first = args.get_kwarg_or_pos("first", 2)->as_bool();
  const bool blank = args.get_kwarg_or_pos("blank", 3)->as_bool();
  const value receiver = args.get_pos(0);
  if (!is_string(receiver)) throw raised_exception("indent() first argument must be a string");
  string indentation;
  if (is_int(width)) {
    // A negative width cannot be built; a huge one would exhaust memory.
    if (width->int_val < 0) throw std::length_error("indent() width must not be negative");
    // Negative widths were rejected just above, so the cast to unsigned keeps the number
    // unchanged.
    if (static_cast<std::uint64_t>(width->int_val) > kMaxRepeatBytes) {
      throw std::length_error("indent() width exceeds " + std::to_string(kMaxRepeatBytes));
    }
    indentation = string::from_text(std::string(static_cast<std::size_t>(width->int_val), ' '), 0, false);
  } else if (is_string(width)) {
    indentation = width->str_val;
  } else {
    // A missing width lands here, as does one that is neither an integer nor a string.
    indentation = string::from_text("    ", 0, false);
  }
  const string& subject = receiver->str_val;
  const std::string text = subject.str();
  string result;
  // text.back() further down needs at least one byte. An empty subject thus gets no indentation,
  // even with first set.
  if (text.empty()) return make_string(result);
  std::uint64_t start = 0;
  while (start < text.size()) {
    const auto newline = text.find('\n', start);
    // The newline belongs to the line it ends, so start lands on the next line's first byte; a
    // last line without one runs to the end of the text.
    const std::uint64_t end = newline == std::string::npos ? text.size() : newline + 1;
    const bool empty_line = text[start] == '\n';
    // The opening line obeys first alone, even if it is empty; blank matters only from the second
    // line on.
    if (start == 0 ? first : (!empty_line || blank)) result.append(indentation);
    result.append(subject.byte_slice(start, end));
    start = end;
  }
  // A trailing newline opens one more empty line, which the loop does not visit because start has
  // reached the end.
  if (text.back() == '\n' && blank) result.append(indentation);
  return make_string(result);
}

// Copies the text between placeholders in runs. For "a{}b" with "x", the brace at 1 flushes bytes
// 0 to 1, appends "x" and sets run to 3, and the final slice adds "b".
value string_format(const func_args& args) {
  const value receiver = args.get_pos(0);
  if (!is_string(receiver)) throw raised_exception("format() first argument must be a string");
  const string& subject = receiver->str_val;
  const std::string text = subject.str();
  string result;
  std::uint64_t run = 0;
  // Slot 0 is the format string, so the first placeholder takes slot 1.
  std::uint64_t next_argument = 1;
  for (std::uint64_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    // An opening brace must be followed directly by a closing one, so "{0}", "{{" and a brace at
    // the very end all throw. A lone closing brace is copied as text.
    if (i + 1 >= text.size() || text[i + 1] != '}') {
      throw not_implemented_exception("format() only supports simple '{}' placeholders");
    }
    result.append(subject.byte_slice(run, i));
    result.append(args.get_pos(next_argument++)->as_string());
    run = i + 2;
    // Together with the loop's own increment this steps over both braces.
    ++i;
  }
  result.append(subject.byte_slice(run, text.size()));
  return make_string(result);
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
  // The length test must come first: for a suffix longer than the text the unsigned subtraction
  // would wrap around. An empty suffix matches.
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
    // Folds every negative count into -1, meaning unlimited, because the code below decrements
    // only positive values.
    if (remaining < 0) remaining = -1;
  }
  if (remaining == 0) return make_string(subject);
  const std::string text = subject.str();
  string result;
  // An empty pattern matches before each code point and at the end: "ab" with "-" becomes "-a-b-",
  // and with count 2 it becomes "-a-b". Walking code points rather than bytes keeps multi-byte
  // characters whole.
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
    // c never passes the end of text, so the subtraction cannot wrap.
    if (text.size() - c < old_text.size()) break;
    const auto found = text.find(old_text, c);
    if (found == std::string::npos) break;
    result.append(subject.byte_slice(c, found));
    result.append(replacement);
    // Searching resumes after the match, so matches do not overlap and inserted text is not
    // searched: "aaa" with "aa" to "b" gives "ba".
    c = found + old_text.size();
    // With -1 the first test fails, so the unlimited marker is not decremented.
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
  // Hands back the receiver itself, whereas string_string wraps its text in a new value.
  return args.args[0];
}

}  // namespace drelix::jinja
