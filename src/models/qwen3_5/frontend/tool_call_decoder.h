// ToolCallOutputDecoder: reads the content channel of one request as it
// streams, passes ordinary text through at once, holds back everything from
// the first "<tool_call>" on, and at the end turns the held markup into tool
// calls with JSON arguments (typed by the request's ToolCallOutputContract)
// or hands it back unchanged as content. Owned by the request's output
// session and used only on the engine's scheduler thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/tool_call_contract.h"

namespace drelix::models::qwen3_5::frontend {

struct DecodedToolCall {
  std::string name;
  std::string arguments;  // the text of one JSON object
};

struct ToolCallDecodeStats {
  bool attempted = false;  // the held text contained "<tool_call>"
  std::uint32_t calls = 0;
  std::uint32_t empty_values = 0;       // blank typed non-string values left out
  std::uint32_t mismatched_values = 0;  // values outside the declared types or undeclared
};

enum class ToolCallDecodeError : std::uint8_t {
  None = 0,
  Malformed = 1,
  DuplicateParameter = 2,
  InvalidFunctionName = 3,
  UndeclaredFunction = 4,
  TrailingText = 5,
};

struct ToolCallDecodeResult {
  std::string content;  // text to append to the content channel
  std::vector<DecodedToolCall> calls;
  ToolCallDecodeStats stats;
  ToolCallDecodeError error = ToolCallDecodeError::None;
};

class ToolCallOutputDecoder {
 public:
  // An empty contract passes every text through unchanged.
  ToolCallOutputDecoder(std::shared_ptr<const ToolCallOutputContract> contract, std::uint32_t max_name_bytes);

  // Returns the content to emit now. std::logic_error after finish.
  std::string feed(std::string_view text);

  // Ends the stream. Markup that does not decode (including invalid UTF-8
  // that cannot be written as JSON) comes back byte for byte as content with
  // its error code. std::logic_error on a second call.
  ToolCallDecodeResult finish();

 private:
  std::shared_ptr<const ToolCallOutputContract> contract_;
  std::string pending_whitespace_;
  std::string captured_;
  std::uint64_t matched_ = 0;
  std::uint64_t max_name_bytes_;
  bool capturing_ = false;
  bool finished_ = false;
};

}  // namespace drelix::models::qwen3_5::frontend
