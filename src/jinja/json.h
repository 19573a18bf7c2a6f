// JSON text of template values (the tojson builtin) and the number and element
// forms that the value model prints.
#pragma once

#include <cstdint>
#include <string>

#include "jinja/value.h"

namespace drelix::jinja {

// "nan", "inf", "-inf" or the JSON library's shortest round-trip text.
std::string float_to_text(double x);

// The quoting form of an element inside an array's or object's string form.
std::string element_repr(const value_t& v);

// Throws std::runtime_error "Cannot serialize {type} to JSON", "Invalid JSON
// object key: {type}" or "Circular value cannot be serialized to JSON".
std::string to_json(const value& v, std::int32_t indent, const std::string& item_separator,
                    const std::string& key_separator, bool ensure_ascii, bool sort_keys);

// The tojson builtin: (value, ensure_ascii, indent, separators, sort_keys).
value tojson(const func_args& args);

}  // namespace drelix::jinja
