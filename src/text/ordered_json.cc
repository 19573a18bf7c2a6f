#include "text/ordered_json.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drelix::text {
namespace {

// Builds an ordered value from parser events. The library's own builder
// looks every key up by a linear scan of the object, so an object with n
// members costs n^2 comparisons; here each open object keeps a hash index
// of its keys. A repeated key keeps its first position and takes the later
// value, as with the library's builder.
class OrderedBuilder {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  bool null() { return place(OrderedJson(nullptr)); }
  bool boolean(bool value) { return place(OrderedJson(value)); }
  bool number_integer(number_integer_t value) { return place(OrderedJson(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(OrderedJson(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(OrderedJson(value)); }
  bool string(string_t& value) { return place(OrderedJson(std::move(value))); }
  bool binary(binary_t& value) { return place(OrderedJson::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(OrderedJson::object()); }
  bool start_array(std::size_t) { return open(OrderedJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  explicit OrderedBuilder(std::uint64_t max_values) : values_left_(max_values) {}

  bool key(string_t& key) {
    if (!take_value()) return false;
    Frame& frame = stack_.back();
    auto& members =
        static_cast<OrderedJson::object_t::Container&>(*frame.value->get_ptr<OrderedJson::object_t*>());
    const auto [at, inserted] = frame.index.try_emplace(key, members.size());
    if (inserted) members.emplace_back(std::move(key), nullptr);
    slot_ = &members[at->second].second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  OrderedJson take() { return std::move(root_); }
  bool over_budget() const { return over_budget_; }

 private:
  struct Frame {
    OrderedJson* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only
  };

  // Stores a value where the parser is: the root, the next array element,
  // or the member named by the last key. Returns where it went.
  OrderedJson* put(OrderedJson value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    OrderedJson& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& elements = *parent.get_ptr<OrderedJson::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  // Counts one value against the budget; false (which stops the parser)
  // once the budget is spent.
  bool take_value() {
    if (values_left_ == 0) {
      over_budget_ = true;
      return false;
    }
    --values_left_;
    return true;
  }

  bool place(OrderedJson value) {
    if (!take_value()) return false;
    put(std::move(value));
    return true;
  }

  // A container's own address stays valid while it is open: its ancestors
  // gain no elements until it is closed.
  bool open(OrderedJson value) {
    if (!take_value()) return false;
    stack_.push_back(Frame{put(std::move(value)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::uint64_t values_left_;
  bool over_budget_ = false;
  OrderedJson root_;
  std::vector<Frame> stack_;
  OrderedJson* slot_ = nullptr;
};

}  // namespace

std::optional<OrderedJson> parse_ordered_json(std::string_view text, std::uint64_t max_values, bool* too_many) {
  OrderedBuilder builder(max_values);
  const bool parsed = OrderedJson::sax_parse(text.begin(), text.end(), &builder,
                                             nlohmann::detail::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
  if (too_many != nullptr) *too_many = builder.over_budget();
  if (!parsed) return std::nullopt;
  return builder.take();
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse_ordered_json(text, std::numeric_limits<std::uint64_t>::max(), nullptr);
}

OrderedJson parse_ordered_json_or_throw(std::string_view text) {
  if (auto value = parse_ordered_json(text)) return std::move(*value);
  // Only malformed text gets here: the library's parser throws its error.
  return OrderedJson::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

}  // namespace drelix::text
