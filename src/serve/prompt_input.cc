/*
 * Translates a parsed request into the prompt structure, message by message and then tool by tool.
 * Cache breakpoints on parts, messages and tools become one list of markers, which point to places
 * by one-based position or, in a leading instruction, by byte count. Message and part markers come
 * first in that list and tool markers last. Media is acquired through the callback during the
 * walk, so an exception from it ends the build.
 */
#include "serve/prompt_input.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "serve/api_error.h"
#include "serve/tool_definitions.h"

namespace drelix::serve {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Throws rather than truncating: 4294967295 passes, 4294967296 does not.
std::uint32_t boundary_position(std::uint64_t value) {
  if (value > kMaxU32) throw std::overflow_error("conversation cache boundary exceeds uint32");
  return static_cast<std::uint32_t>(value);
}

ContextCacheMarker marker_of(const CacheBreakpoint& breakpoint, ContextCacheMarkerLocation location) {
  ContextCacheMarker marker;
  marker.kind = breakpoint.kind;
  marker.evidence = breakpoint.evidence;
  marker.location = static_cast<std::uint8_t>(location);
  return marker;
}

}  // namespace

PromptInput build_prompt_input(const GenerationRequest& request, const ThinkingOptions& thinking,
                               const MediaCallback& media) {
  PromptInput input;
  std::vector<ContextCacheMarker>& markers = input.cache.markers;
  input.messages.reserve(request.messages.size());
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const RequestMessage& source = request.messages[i];
    PromptMessage message;
    message.role = source.role;
    message.reasoning_content = source.reasoning;
    message.tool_call_id = source.tool_call_id;
    for (const ToolCall& call : source.tool_calls) {
      message.tool_calls.push_back({call.id, call.name, call.arguments});
    }
    // This extra part shifts the later ones: the first source part of a failed tool message is at
    // position 2 in the prompt.
    if (source.role == MessageRole::Tool && source.tool_error) {
      message.content.push_back({PromptPartKind::Text, "[tool_error]\n", {}});
    }
    std::uint64_t text_bytes = 0;
    for (std::size_t j = 0; j < source.content.size(); ++j) {
      const ContentPart& part = source.content[j];
      if (part.kind == ContentKind::Text) {
        // Sums all text of the message so far, not just the marked part. The test below keeps the
        // total within 32 bits, which the cast for instruction_bytes relies on.
        text_bytes += part.text.size();
        if (text_bytes > kMaxU32) {
          throw std::invalid_argument("cacheable instruction text exceeds uint32");
        }
        message.content.push_back({PromptPartKind::Text, part.text, {}});
      } else if (part.kind == ContentKind::Image || part.kind == ContentKind::Video) {
        // A missing callback matters only when media is met; text-only requests build without one.
        if (!media) throw std::logic_error("media acquisition callback is not configured");
        PromptPart acquired;
        acquired.kind = PromptPartKind::Media;
        acquired.media = media(part);
        message.content.push_back(std::move(acquired));
      } else {
        throw_invalid_request("content type '" + part.type_label + "' is not supported", "messages",
                              "modality_not_supported");
      }
      if (!part.cache_breakpoint) continue;
      const std::uint32_t message_count = boundary_position(i + 1);
      // Called for the range check alone; its result is not used.
      boundary_position(j + 1);
      // Only text in the first message, from system or developer, is addressed by bytes. With
      // texts of 3 and 5 bytes and the breakpoint on the second, instruction_bytes is 8.
      const bool leading_instruction =
          i == 0 && (source.role == MessageRole::System || source.role == MessageRole::Developer) &&
          part.kind == ContentKind::Text;
      if (leading_instruction) {
        ContextCacheMarker marker =
            marker_of(*part.cache_breakpoint, ContextCacheMarkerLocation::LeadingInstruction);
        marker.instruction_bytes = static_cast<std::uint32_t>(text_bytes);
        markers.push_back(marker);
      } else {
        ContextCacheMarker marker =
            marker_of(*part.cache_breakpoint, ContextCacheMarkerLocation::MessagePart);
        marker.message = message_count;
        // Counts the parts already pushed rather than using j + 1, so a [tool_error] part is
        // included.
        marker.part = boundary_position(message.content.size());
        markers.push_back(marker);
      }
    }
    input.messages.push_back(std::move(message));
    // Runs after the push, so size() is already this message's one-based position.
    if (source.cache_breakpoint) {
      ContextCacheMarker marker = marker_of(*source.cache_breakpoint, ContextCacheMarkerLocation::Message);
      marker.message = boundary_position(input.messages.size());
      markers.push_back(marker);
    }
  }
  input.continue_final_message = request.continue_final_message;
  input.enable_thinking = thinking.enable_thinking;
  input.reasoning_effort = thinking.reasoning_effort;
  input.preserve_thinking = thinking.preserve_thinking;
  input.chat_template_kwargs = thinking.chat_template_kwargs;
  input.add_vision_id = false;
  // Positions count within this list, which also fills input.tools, so a marker's tool number
  // matches its entry there.
  const auto tools = visible_tools(request);
  for (std::size_t j = 0; j < tools.size(); ++j) {
    const ToolDefinition& tool = tools[j];
    input.tools.push_back(serialize_tool_definition(tool));
    if (tool.cache_breakpoint) {
      ContextCacheMarker marker = marker_of(*tool.cache_breakpoint, ContextCacheMarkerLocation::Tool);
      marker.tool = boundary_position(j + 1);
      markers.push_back(marker);
    }
  }
  input.cache.automatic_markers = request.automatic_cache_markers;
  return input;
}

}  // namespace drelix::serve
