/*
 * Supplies the deadline and cancellation check for preparation and converts a caller's prompt
 * messages into the frontend's chat messages. The conversion walks messages and parts in order,
 * moves text and media bytes instead of copying them, and throws on the first part it can't
 * accept.
 */
#include "models/qwen3_5/frontend/prompt_input.h"

#include <stdexcept>
#include <utility>

#include "runtime/engine/public/request_error.h"

namespace drelix {

void PreparationControl::check(std::string_view phase) const {
  if (is_cancelled && is_cancelled()) {
    throw RequestError(RequestErrorKind::Cancelled,
                       "inference request was cancelled during " + std::string(phase));
  }
  // A zero count has to be ruled out first: a default deadline would otherwise compare as long
  // past and expire the request. A deadline equal to the current time already counts as expired.
  if (deadline.time_since_epoch().count() != 0 && steady_now() >= deadline) {
    throw RequestError(RequestErrorKind::Expired, "inference request expired during " + std::string(phase));
  }
}

}  // namespace drelix

namespace drelix::models::qwen3_5::frontend {
namespace {

// Moves the buffers out of the argument, so a second call on the same media would build a part
// without bytes. The text field stays empty.
ChatContentPart media_part(ChatContentKind kind, OwnedMedia& media) {
  ChatContentPart part;
  part.kind = kind;
  part.bytes = std::move(media.bytes);
  part.media_type = std::move(media.media_type);
  part.source = std::move(media.source);
  part.oversized_image_error = media.oversized_image_error;
  return part;
}

}  // namespace

bool ChatMessage::has_media() const {
  for (const ChatContentPart& part : content) {
    if (part.kind != ChatContentKind::Text) return true;
  }
  return false;
}

ChatContentPart make_image_part(OwnedMedia& media) { return media_part(ChatContentKind::Image, media); }

ChatContentPart make_video_part(OwnedMedia& media) { return media_part(ChatContentKind::Video, media); }

std::vector<ChatMessage> to_chat_messages(std::vector<PromptMessage>&& messages) {
  // Taking the messages into a local first leaves the caller's vector empty even when a later part
  // throws.
  std::vector<PromptMessage> input = std::move(messages);
  messages.clear();
  std::vector<ChatMessage> out;
  out.reserve(input.size());
  for (PromptMessage& message : input) {
    ChatMessage converted;
    converted.role = message.role;
    // The reasoning text, ids and tool calls are copied; the part text and media buffers are
    // moved.
    converted.reasoning_content = message.reasoning_content;
    converted.tool_call_id = message.tool_call_id;
    converted.tool_calls.reserve(message.tool_calls.size());
    for (const PromptToolCall& call : message.tool_calls) {
      converted.tool_calls.push_back(ChatToolCall{call.id, call.name, call.arguments});
    }
    converted.content.reserve(message.content.size());
    for (PromptPart& part : message.content) {
      switch (part.kind) {
        case PromptPartKind::Text: {
          ChatContentPart text;
          text.kind = ChatContentKind::Text;
          text.text = std::move(part.text);
          converted.content.push_back(std::move(text));
          break;
        }
        case PromptPartKind::Media:
          // This test has to come before the part is built, because building it moves the bytes
          // away.
          if (part.media.bytes.empty()) {
            throw std::invalid_argument("frontend media input contains no owning bytes");
          }
          if (part.media.kind == MediaKind::Image) {
            converted.content.push_back(make_image_part(part.media));
          } else if (part.media.kind == MediaKind::Video) {
            converted.content.push_back(make_video_part(part.media));
          } else {
            throw std::invalid_argument("frontend media kind is invalid");
          }
          break;
        // Reached when the kind holds a value outside the enumerators, for example one cast from
        // an integer.
        default:
          throw std::invalid_argument("frontend message-part kind is invalid");
      }
    }
    out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace drelix::models::qwen3_5::frontend
