/*
 * Guards the parser with two limits: a byte scan measures nesting before any tree is built, and a
 * value budget derived from the body's size bounds the tree during parsing. Bodies that pass come
 * back as ordered values; dump_compact goes the other way.
 */
#include "serve/json_text.h"

#include <string>
#include <utility>

#include "serve/api_error.h"

namespace drelix::serve {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  JsonStringScan strings;
  for (const char c : text) {
    // Bytes within strings are skipped first, so a bracket in a literal does not count: {"a":"[["}
    // has depth 1.
    if (strings.inside(c)) continue;
    switch (c) {
      case '"':
        strings.enter();
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers are left to the parser to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Json parse_request_body(std::string_view text) {
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    throw_invalid_request("request body nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // A body of 8000 bytes may hold 1048576 + 1000 = 1049576 values.
  const std::uint64_t budget = max_json_values(text.size());
  bool too_many = false;
  std::optional<Json> value = parse_ordered_json(text, budget, &too_many);
  // Tested before the missing value, so a body over the budget gets 413 and not the syntax error's
  // 400.
  if (too_many) {
    throw ApiException(ApiError{413, "invalid_request_error",
                                "request body holds more than " + std::to_string(budget) +
                                    " JSON values, the most its size allows",
                                "", "request_too_large"});
  }
  if (!value) throw_invalid_request("request body is not valid JSON");
  return std::move(*value);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::string dump_compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::strict);
}

}  // namespace drelix::serve
