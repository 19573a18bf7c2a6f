// History Items of a Responses input that replay earlier model output
// (function_call, function_call_output, reasoning) and the assistant input
// run, which folds consecutive assistant-side Items into one assistant
// message in the one order the prompt can represent: reasoning, message
// content, then function calls. Refusals are 400s with param "input".
// Pure; the parser's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "serve/responses_request.h"

namespace drelix::serve {

std::pair<ToolCall, SortedJson> parse_function_call_item(const Json& item,
                                                         FunctionIdentityRegistry& registry);
std::pair<RequestMessage, SortedJson> parse_function_call_output_item(const Json& item,
                                                                      FunctionIdentityRegistry& registry);
// The joined reasoning_text and the canonical Item.
std::pair<std::string, SortedJson> parse_reasoning_item(const Json& item);

enum class AssistantInputPhase : std::uint8_t { None = 0, Reasoning = 1, Content = 2, Calls = 3 };

// The assistant message being assembled from consecutive Items.
class AssistantInputRun {
 public:
  AssistantInputRun() { reset(); }
  void reset();
  // Each refuses an Item (at `index`) that breaks the supported order.
  void add_reasoning(std::string text, std::size_t index);
  void add_content(std::vector<ContentPart> parts, std::size_t index);
  void add_call(ToolCall call);
  // Appends the message when it holds anything, then resets.
  void flush(std::vector<RequestMessage>& messages);

 private:
  RequestMessage message_;
  AssistantInputPhase phase_ = AssistantInputPhase::None;
};

[[noreturn]] void throw_assistant_order_error(std::size_t index, const std::string& detail);

}  // namespace drelix::serve
