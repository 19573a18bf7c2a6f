// Linear-time parsing of JSON text into insertion-ordered values. The JSON
// library's own parser finds each member of an ordered object by a linear
// scan, so one object with n members costs n^2 key comparisons; outside text
// (request bodies, tool declarations, tool-call arguments) goes through this
// parser instead. Pure; called from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace drelix::text {

using OrderedJson = nlohmann::ordered_json;

// The value of `text`, or nullopt when it is not valid JSON (strict, no
// comments). A repeated key keeps its first position and takes the later
// value, as with the library's parser. No nesting limit: callers bound the
// depth of outside text first. Never throws for bad input.
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// As above, but the parse stops, setting `*too_many` and answering nullopt,
// as soon as the document would hold more than `max_values` values (every
// scalar, array, object and member key counts one). Outside text is parsed
// with a budget so that its tree stays within a multiple of its size.
std::optional<OrderedJson> parse_ordered_json(std::string_view text, std::uint64_t max_values, bool* too_many);

// As above, but text that is not valid JSON throws the JSON library's own
// parse error (the library composes its message).
OrderedJson parse_ordered_json_or_throw(std::string_view text);

}  // namespace drelix::text
