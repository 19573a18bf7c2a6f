// Decoding of held tool-call markup into calls: the block grammar and the
// conversion of parameter values to JSON by the declared types. Pure
// functions used by ToolCallOutputDecoder::finish.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "models/qwen3_5/frontend/tool_call_decoder.h"

namespace drelix::models::qwen3_5::frontend::detail {

struct MarkupDecode {
  bool ok = false;
  std::vector<DecodedToolCall> calls;
  ToolCallDecodeStats stats;
  ToolCallDecodeError error = ToolCallDecodeError::None;
};

// Decodes a held text that should consist of tool-call blocks. `contract`
// may be null (no declared names are required then).
MarkupDecode decode_tool_call_markup(std::string_view held, const ToolCallOutputContract* contract,
                                     std::uint64_t max_name_bytes);

// The JSON written for one value under a type mask.
struct ConvertedValue {
  bool blank = false;
  bool mismatch = false;
  std::string json;
};
ConvertedValue convert_typed_value(std::string_view value, std::uint8_t mask);

// True when a valid JSON number text denotes a whole value.
bool json_number_is_integral(std::string_view number);

}  // namespace drelix::models::qwen3_5::frontend::detail
