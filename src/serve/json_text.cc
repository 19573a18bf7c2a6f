#include "serve/json_text.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serve/api_error.h"

namespace drelix::serve {
namespace {

// Builds an ordered value from parser events. The library's own builder
// looks every key up by a linear scan of the object, so an object with n
// members costs n^2 comparisons; here each open object keeps a hash index
// of its keys. A repeated key keeps its first position and takes the later
// value, as with the library's builder.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Frame& frame = stack_.back();
    auto& members = static_cast<Json::object_t::Container&>(*frame.value->get_ptr<Json::object_t*>());
    const auto [at, inserted] = frame.index.try_emplace(key, members.size());
    if (inserted) members.emplace_back(std::move(key), nullptr);
    slot_ = &members[at->second].second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only
  };

  // Stores a value where the parser is: the root, the next array element,
  // or the member named by the last key. Returns where it went.
  Json* put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& elements = *parent.get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool place(Json value) {
    put(std::move(value));
    return true;
  }

  // A container's own address stays valid while it is open: its ancestors
  // gain no elements until it is closed.
  bool open(Json value) {
    stack_.push_back(Frame{put(std::move(value)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

std::optional<Json> parse_ordered_json(std::string_view text) {
  OrderedBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return builder.take();
}

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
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
  std::optional<Json> value = parse_ordered_json(text);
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
