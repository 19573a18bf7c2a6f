/*
 * Converts reasoning effort levels to and from their API words and walks a GenerationRequest to
 * measure its media and text and to detect tool use. Nothing here keeps state or changes the
 * request. Both conversions index the same table, kReasoningEffortWords, so the order of its words
 * must follow the numeric values of ReasoningEffort.
 */
#include "serve/generation_request.h"

namespace drelix::serve {

std::optional<ReasoningEffort> reasoning_effort_from_word(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kReasoningEffortWords.size(); ++i) {
    if (kReasoningEffortWords[i] == word) return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

std::string_view reasoning_effort_name(ReasoningEffort effort) noexcept {
  const auto index = static_cast<std::size_t>(effort);
  return index < kReasoningEffortWords.size() ? kReasoningEffortWords[index] : std::string_view();
}

std::size_t count_media_parts(const GenerationRequest& request) {
  std::size_t count = 0;
  for (const RequestMessage& message : request.messages) {
    for (const ContentPart& part : message.content) {
      if (part.kind == ContentKind::Image || part.kind == ContentKind::Video) ++count;
    }
  }
  return count;
}

std::uint64_t prompt_text_bytes(const GenerationRequest& request) {
  // Sizes are summed as raw bytes without separators or template text: one message "hi" plus the
  // stop string "END" gives 2 + 3 = 5.
  std::uint64_t bytes = request.chat_template_kwargs.size();
  for (const RequestMessage& message : request.messages) {
    bytes += message.reasoning.size() + message.tool_call_id.size();
    for (const ContentPart& part : message.content) bytes += part.text.size();
    for (const ToolCall& call : message.tool_calls)
      bytes += call.id.size() + call.name.size() + call.arguments.size();
  }
  for (const ToolDefinition& tool : request.tools) {
    bytes += tool.name.size() + tool.description.size() + tool.parameters.size() +
             (tool.input_examples ? tool.input_examples->size() : 0);
  }
  for (const std::string& stop : request.stop) bytes += stop.size();
  return bytes;
}

bool has_tool_history(const GenerationRequest& request) {
  for (const RequestMessage& message : request.messages) {
    // Either sign is enough, so a tool result counts even when no message carries the call it
    // answers.
    if (!message.tool_calls.empty() || message.role == MessageRole::Tool) return true;
  }
  return false;
}

}  // namespace drelix::serve
