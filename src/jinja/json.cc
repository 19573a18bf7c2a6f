/*
 * Serializes template values to JSON text by recursive descent into one output string, and prints
 * floats and quoted elements for string forms. tojson reads the arguments, picks the separators
 * and calls to_json, which starts write_value with a fresh walk_state. The whole recursion shares
 * that state and uses it to refuse cycles, deep nesting and too many container visits. tojson
 * finally wraps the text as a template string and may give it the subject's tag.
 */
#include "jinja/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "jinja/compare.h"
#include "jinja/func_args.h"
#include "jinja/limits.h"

namespace drelix::jinja {
namespace {

// A negative indent keeps everything on one line, while 0 still breaks lines but adds no leading
// spaces.
struct json_options {
  std::int32_t indent = -1;
  std::string item_separator;
  std::string key_separator;
  bool ensure_ascii = false;
  bool sort_keys = false;
};

std::string quote(const std::string& text, bool ensure_ascii) {
  // Printable ASCII without quote or backslash needs no escaping in either
  // mode: the library would copy it unchanged.
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) return "\"" + text + "\"";
  // The strict handler makes invalid UTF-8 throw instead of being replaced or dropped.
  return nlohmann::json(text).dump(-1, ' ', ensure_ascii, nlohmann::json::error_handler_t::strict);
}

// Gives the unquoted key text; the caller quotes it. Scalars other than strings become text too,
// so the keys true and "true" are both written as "true", without merging the two entries.
std::string key_text(const value_t& key) {
  if (dynamic_cast<const value_string_t*>(&key)) return key.str_val.str();
  if (dynamic_cast<const value_bool_t*>(&key)) return key.int_val ? "true" : "false";
  if (key.is_none()) return "null";
  if (key.is_numeric()) return key.as_string().str();
  throw std::runtime_error("Invalid JSON object key: " + key.type_name());
}

// The containers being written (cycles are refused) and how many were visited.
struct walk_state {
  std::vector<const value_t*> path;
  std::uint64_t visits = 0;
};

// JSON text becomes a template string, so it is held to the same size
// (separators, indentation and shared sub-values could otherwise multiply it
// past memory).
void check_size(const std::string& out) {
  if (out.size() > kMaxStringBytes) {
    throw std::length_error("Template string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
  }
}

void indent_line(std::string& out, std::int32_t indent, std::int64_t depth) {
  // Callers pass indent >= 0, as a negative value would turn into a huge unsigned width. The limit
  // is tested before the append, so an enormous indent throws instead of allocating. Indent 4 at
  // depth 2 appends 8 spaces.
  const auto width = static_cast<std::uint64_t>(indent) * static_cast<std::uint64_t>(depth);
  if (width > kMaxStringBytes || out.size() + width > kMaxStringBytes) {
    throw std::length_error("Template string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
  }
  out.append(static_cast<std::size_t>(width), ' ');
}

void write_value(std::string& out, const value& v, std::int64_t depth, const json_options& options,
                 walk_state& walk) {
  if (v->is_none()) {
    out += "null";
  } else if (is_bool(v)) {
    out += v->int_val ? "true" : "false";
  } else if (is_int(v)) {
    out += std::to_string(v->int_val);
  } else if (is_float(v)) {
    const double x = v->float_val;
    // Non-finite numbers are written as bare words here, because the library would write them as
    // null.
    if (std::isnan(x)) {
      out += "NaN";
    } else if (std::isinf(x)) {
      out += x > 0 ? "Infinity" : "-Infinity";
    } else {
      out += nlohmann::json(x).dump();
    }
  } else if (is_string(v)) {
    out += quote(v->str_val.str(), options.ensure_ascii);
  } else if (is_array(v) || is_object(v)) {
    std::vector<const value_t*>& path = walk.path;
    // Compares by identity against the containers still open above this one, so a container that
    // appears twice side by side is not taken for a cycle.
    if (std::find(path.begin(), path.end(), v.get()) != path.end()) {
      throw std::runtime_error("Circular value cannot be serialized to JSON");
    }
    if (static_cast<int>(path.size()) >= kMaxValueDepth) {
      throw std::runtime_error("Value nesting exceeds " + std::to_string(kMaxValueDepth) + " levels");
    }
    // Counts each entry into a container and is never decreased, so a container shared by many
    // parents is counted again each time it is written.
    if (++walk.visits > kMaxValueVisits) {
      throw std::runtime_error("Value visits exceed " + std::to_string(kMaxValueVisits) + " containers");
    }
    path.push_back(v.get());
    const bool array = is_array(v);
    std::vector<std::pair<value, value>> entries;
    if (!array) {
      // Sorting works on a copy of the entries, so the object keeps its own order. The sort is
      // stable: keys that compare as equal stay in the order they had.
      entries = v->object_val;
      if (options.sort_keys) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
          return compare(a.first, b.first, compare_op::less);
        });
      }
    }
    const std::size_t count = array ? v->array_val.size() : entries.size();
    out += array ? "[" : "{";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += options.item_separator;
      if (options.indent >= 0) {
        out += '\n';
        indent_line(out, options.indent, depth + 1);
      }
      if (array) {
        write_value(out, v->array_val[i], depth + 1, options, walk);
      } else {
        out += quote(key_text(*entries[i].first), options.ensure_ascii);
        out += options.key_separator;
        write_value(out, entries[i].second, depth + 1, options, walk);
      }
      check_size(out);
    }
    // Puts the closing bracket on its own line at the parent's depth. With indent 2, [1] becomes
    // "[", a line with two spaces and 1, then "]"; an empty container stays "[]".
    if (count > 0 && options.indent >= 0) {
      out += '\n';
      indent_line(out, options.indent, depth);
    }
    out += array ? "]" : "}";
    // Closes this container so that a later sibling may refer to it again. An exception skips this
    // step, which does no harm because the walk_state ends with the to_json call.
    path.pop_back();
  } else {
    throw std::runtime_error("Cannot serialize " + v->type_name() + " to JSON");
  }
}

}  // namespace

// Non-finite values get lowercase names here, unlike the NaN and Infinity that write_value puts
// into JSON.
std::string float_to_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return nlohmann::json(x).dump();
}

// Strings get single quotes with their text unchanged, unless they contain a single quote; then
// the JSON form is used, so it's prints as "it's" in double quotes. Other values print their
// display form.
std::string element_repr(const value_t& v) {
  if (dynamic_cast<const value_string_t*>(&v)) {
    const std::string text = v.str_val.str();
    if (text.find('\'') != std::string::npos) return quote(text, false);
    return "'" + text + "'";
  }
  return v.display();
}

std::string to_json(const value& v, std::int32_t indent, const std::string& item_separator,
                    const std::string& key_separator, bool ensure_ascii, bool sort_keys) {
  json_options options{indent, item_separator, key_separator, ensure_ascii, sort_keys};
  walk_state walk;
  std::string out;
  write_value(out, v, 0, options, walk);
  return out;
}

value tojson(const func_args& args) {
  // The subject is entry 0 and keyword entries count as well, so the range is one subject plus up
  // to four options.
  args.ensure_count(1, 5);
  const value ensure_ascii = args.get_kwarg_or_pos("ensure_ascii", 1);
  const value indent_arg = args.get_kwarg_or_pos("indent", 2);
  const value separators = args.get_kwarg_or_pos("separators", 3);
  const value sort_keys = args.get_kwarg_or_pos("sort_keys", 4);
  std::int32_t indent = -1;
  // An absent or non-integer indent leaves -1, the single-line form.
  if (is_int(indent_arg)) {
    // Widths beyond int32 are clamped; the text would outgrow any string anyway.
    const std::int64_t width = indent_arg->int_val;
    indent = width > INT32_MAX ? INT32_MAX : (width < -1 ? -1 : static_cast<std::int32_t>(width));
  }
  std::vector<value> separator_list;
  if (is_array(separators)) separator_list = separators->array_val;
  // The default item separator drops its space when lines are broken: ", " on one line, "," with
  // an indent. A list with one element replaces just the item separator, and the key separator
  // stays ": ".
  const std::string item_separator =
      !separator_list.empty() ? separator_list[0]->as_string().str() : (indent < 0 ? ", " : ",");
  const std::string key_separator = separator_list.size() >= 2 ? separator_list[1]->as_string().str() : ": ";
  const value subject = args.get_pos(0);
  std::string text =
      to_json(subject, indent, item_separator, key_separator, ensure_ascii->as_bool(), sort_keys->as_bool());
  auto result = make_string(string::from_text(std::move(text), 0, true));
  // The subject's own tag goes first. Without one, a string made of exactly one part passes on
  // that part's tag; with several parts no tag is picked.
  if (subject->tag != 0) {
    result->str_val.retag(subject->tag, false);
  } else if (is_string(subject) && subject->str_val.parts().size() == 1) {
    result->str_val.retag(subject->str_val.parts()[0].tag, false);
  }
  return result;
}

}  // namespace drelix::jinja
