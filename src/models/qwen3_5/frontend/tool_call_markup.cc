#include "models/qwen3_5/frontend/tool_call_markup.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

namespace drelix::models::qwen3_5::frontend::detail {
namespace {

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParameterOpen = "<parameter=";
constexpr std::string_view kParameterClose = "</parameter>";

bool is_markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_markup_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_markup_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Throws the JSON library's error on invalid UTF-8.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The JSON library stops reading at a NUL byte as if the input ended there;
// a raw NUL can never be part of a JSON text, so such text is not JSON.
bool is_valid_json(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
}

struct Parameter {
  std::string_view name;
  std::string_view value;
};

struct Block {
  std::string_view name;
  std::vector<Parameter> parameters;
  std::unordered_set<std::string_view> parameter_names;  // finds a repeated name in constant time
};

class Reader {
 public:
  Reader(std::string_view text, const ToolCallOutputContract* contract, std::uint64_t max_name_bytes)
      : text_(text), contract_(contract), max_name_bytes_(max_name_bytes) {}

  // Reads blocks from `pos`; returns the error (None on success).
  ToolCallDecodeError read_blocks(std::size_t pos, std::vector<Block>& blocks) {
    pos_ = pos;
    for (;;) {
      skip_space();
      if (pos_ >= text_.size()) {
        return blocks.empty() ? ToolCallDecodeError::Malformed : ToolCallDecodeError::None;
      }
      if (!consume(kCallOpen)) {
        return blocks.empty() ? ToolCallDecodeError::Malformed : ToolCallDecodeError::TrailingText;
      }
      skip_space();
      Block block;
      if (const auto error = read_function(block); error != ToolCallDecodeError::None) return error;
      skip_space();
      if (!consume(kCallClose)) return ToolCallDecodeError::Malformed;
      blocks.push_back(std::move(block));
    }
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && is_markup_space(text_[pos_])) ++pos_;
  }

  bool consume(std::string_view token) {
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  ToolCallDecodeError read_function(Block& block) {
    if (!consume(kFunctionOpen)) return ToolCallDecodeError::Malformed;
    const std::size_t end = text_.find('>', pos_);
    if (end == std::string_view::npos || end == pos_) return ToolCallDecodeError::InvalidFunctionName;
    const std::string_view name = text_.substr(pos_, end - pos_);
    if (name.size() > max_name_bytes_ || !std::all_of(name.begin(), name.end(), is_name_char)) {
      return ToolCallDecodeError::InvalidFunctionName;
    }
    if (contract_ != nullptr && contract_->require_declared_names && contract_->find_tool(name) == nullptr) {
      return ToolCallDecodeError::UndeclaredFunction;
    }
    block.name = name;
    pos_ = end + 1;
    for (;;) {
      skip_space();
      if (consume(kFunctionClose)) return ToolCallDecodeError::None;
      if (const auto error = read_parameter(block); error != ToolCallDecodeError::None) return error;
    }
  }

  ToolCallDecodeError read_parameter(Block& block) {
    if (!consume(kParameterOpen)) return ToolCallDecodeError::Malformed;
    const std::size_t end = text_.find('>', pos_);
    if (end == std::string_view::npos || end == pos_) return ToolCallDecodeError::Malformed;
    const std::string_view name = text_.substr(pos_, end - pos_);
    if (!block.parameter_names.insert(name).second) return ToolCallDecodeError::DuplicateParameter;
    const std::size_t value_start = end + 1;
    const auto value_end = find_value_end(value_start);
    if (!value_end) return ToolCallDecodeError::Malformed;
    block.parameters.push_back(Parameter{name, text_.substr(value_start, *value_end - value_start)});
    pos_ = *value_end + kParameterClose.size();
    return ToolCallDecodeError::None;
  }

  // The position of the "</parameter>" that closes a value starting at
  // `start`, counting complete parameter tags nested inside the value. The
  // next closing tag is remembered while openers before it are counted, and
  // openers are looked for only before it, so the search stays linear.
  std::optional<std::size_t> find_value_end(std::size_t start) const {
    std::uint64_t depth = 1;
    std::size_t search = start;
    std::size_t close = std::string_view::npos;
    for (;;) {
      if (close == std::string_view::npos || close < search) close = text_.find(kParameterClose, search);
      if (close == std::string_view::npos) return std::nullopt;
      if (const auto opener_end = nested_opener_before(search, close)) {
        ++depth;
        search = *opener_end + 1;
        continue;
      }
      if (depth == 1) return close;
      --depth;
      search = close + kParameterClose.size();
    }
  }

  // The '>' of the first "<parameter=NAME>" (non-empty NAME) that lies
  // entirely within [from, limit). An opener cannot overlap the closing tag
  // at `limit`, so only the text before it is searched.
  std::optional<std::size_t> nested_opener_before(std::size_t from, std::size_t limit) const {
    const std::string_view before = text_.substr(0, limit);
    std::size_t at = before.find(kParameterOpen, from);
    while (at != std::string_view::npos) {
      const std::size_t name_start = at + kParameterOpen.size();
      const std::size_t gt = text_.find('>', name_start);
      if (gt == std::string_view::npos) return std::nullopt;
      if (gt < limit && gt > name_start) return gt;
      // Every opener that starts before `gt` ends its name at `gt` too, so
      // the scan resumes there and stays linear.
      at = before.find(kParameterOpen, std::max(at + 1, gt));
    }
    return std::nullopt;
  }

  std::string_view text_;
  const ToolCallOutputContract* contract_;
  std::uint64_t max_name_bytes_;
  std::size_t pos_ = 0;
};

std::string untyped_value(std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (is_valid_json(trimmed)) return std::string(trimmed);
  return json_string(trimmed);
}

const ToolParameterType* find_parameter(const ToolSignature& signature, std::string_view name) {
  for (const ToolParameterType& parameter : signature.parameters) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

DecodedToolCall build_call(const Block& block, const ToolCallOutputContract* contract,
                           ToolCallDecodeStats& stats) {
  const ToolSignature* signature = contract != nullptr ? contract->find_tool(block.name) : nullptr;
  if (signature != nullptr && !signature->typed) signature = nullptr;
  std::string arguments = "{";
  bool first = true;
  for (const Parameter& parameter : block.parameters) {
    std::string value;
    if (signature != nullptr) {
      const ToolParameterType* declared = find_parameter(*signature, parameter.name);
      if (declared != nullptr && declared->typed) {
        ConvertedValue converted = convert_typed_value(parameter.value, declared->types);
        if (converted.blank) {
          ++stats.empty_values;
          continue;
        }
        if (converted.mismatch) ++stats.mismatched_values;
        value = std::move(converted.json);
      } else {
        if (declared == nullptr) ++stats.mismatched_values;
        value = untyped_value(parameter.value);
      }
    } else {
      value = untyped_value(parameter.value);
    }
    if (!first) arguments += ',';
    first = false;
    arguments += json_string(parameter.name);
    arguments += ':';
    arguments += value;
  }
  arguments += '}';
  return DecodedToolCall{std::string(block.name), std::move(arguments)};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool json_number_is_integral(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  std::string digits;
  while (i < number.size() && number[i] >= '0' && number[i] <= '9') digits += number[i++];
  std::uint64_t fraction_digits = 0;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') {
      digits += number[i++];
      ++fraction_digits;
    }
  }
  bool negative_exponent = false;
  std::uint64_t exponent = 0;
  const std::uint64_t cap = number.size();
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative_exponent = number[i++] == '-';
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') {
      exponent = std::min<std::uint64_t>(cap, exponent * 10 + static_cast<std::uint64_t>(number[i++] - '0'));
    }
  }
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; })) return true;
  std::uint64_t trailing_zeros = 0;
  for (auto it = digits.rbegin(); it != digits.rend() && *it == '0'; ++it) ++trailing_zeros;
  if (negative_exponent) return trailing_zeros >= fraction_digits + exponent;
  return fraction_digits <= exponent || trailing_zeros >= fraction_digits - exponent;
}

ConvertedValue convert_typed_value(std::string_view value, std::uint8_t mask) {
  if (value.substr(0, 2) == "\r\n") {
    value.remove_prefix(2);
  } else if (value.substr(0, 1) == "\n") {
    value.remove_prefix(1);
  }
  if (value.size() >= 2 && value.substr(value.size() - 2) == "\r\n") {
    value.remove_suffix(2);
  } else if (!value.empty() && value.back() == '\n') {
    value.remove_suffix(1);
  }
  ConvertedValue out;
  if (mask & json_type::kString) {
    out.json = json_string(value);
    return out;
  }
  const std::string_view text = trim(value);
  if (text.empty()) {
    out.blank = true;
    return out;
  }
  if (is_valid_json(text)) {
    const char first = text.front();
    bool allowed = false;
    if (first == '"') {
      allowed = (mask & json_type::kString) != 0;
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      allowed = (mask & json_type::kNumber) != 0 ||
                ((mask & json_type::kInteger) != 0 && json_number_is_integral(text));
    } else if (first == '[') {
      allowed = (mask & json_type::kArray) != 0;
    } else if (first == 't' || first == 'f') {
      allowed = (mask & json_type::kBoolean) != 0;
    } else if (first == 'n') {
      allowed = (mask & json_type::kNull) != 0;
    } else if (first == '{') {
      allowed = (mask & json_type::kObject) != 0;
    }
    out.json = std::string(text);
    out.mismatch = !allowed;
    return out;
  }
  if (mask & json_type::kBoolean) {
    if (ascii_iequals(text, "true")) {
      out.json = "true";
      return out;
    }
    if (ascii_iequals(text, "false")) {
      out.json = "false";
      return out;
    }
  }
  out.json = json_string(text);
  out.mismatch = true;
  return out;
}

MarkupDecode decode_tool_call_markup(std::string_view held, const ToolCallOutputContract* contract,
                                     std::uint64_t max_name_bytes) {
  MarkupDecode out;
  const std::size_t start = held.find(kCallOpen);
  if (start == std::string_view::npos) return out;
  out.stats.attempted = true;
  std::vector<Block> blocks;
  Reader reader(held, contract, max_name_bytes);
  out.error = reader.read_blocks(start, blocks);
  if (out.error != ToolCallDecodeError::None) return out;
  ToolCallDecodeStats stats = out.stats;
  std::vector<DecodedToolCall> calls;
  calls.reserve(blocks.size());
  try {
    for (const Block& block : blocks) calls.push_back(build_call(block, contract, stats));
  } catch (const nlohmann::json::exception&) {
    // Text that cannot be written as a JSON string (invalid UTF-8) is treated
    // as malformed markup, never as a failure of the request.
    out.error = ToolCallDecodeError::Malformed;
    return out;
  }
  stats.calls = static_cast<std::uint32_t>(calls.size());
  out.ok = true;
  out.calls = std::move(calls);
  out.stats = stats;
  return out;
}

}  // namespace drelix::models::qwen3_5::frontend::detail
