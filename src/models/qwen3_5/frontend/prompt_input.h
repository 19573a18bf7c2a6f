// Prompt input records: what a caller (the HTTP server or the command-line
// program) hands the prompt frontend for one conversation, the frontend's own
// chat message records, and PreparationControl, the deadline and cancellation
// check every preparation phase consults. Plain value types owned by one
// request on one thread; nothing here locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drelix {

// Steady-clock nanoseconds; the epoch (a zero count) means "no deadline".
using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

inline SteadyTimePoint steady_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

enum class ReasoningEffort : std::uint8_t {
  None = 0,
  Minimal = 1,
  Low = 2,
  Medium = 3,
  High = 4,
  XHigh = 5,
  Max = 6,
};

// The reasoning effort words, indexed by ReasoningEffort.
inline constexpr std::array<std::string_view, 7> kReasoningEffortWords = {"none", "minimal", "low",  "medium",
                                                                          "high", "xhigh",   "max"};

enum class ChatRole : std::uint8_t {
  System = 0,
  Developer = 1,
  User = 2,
  Assistant = 3,
  Tool = 4,
};

enum class MediaKind : std::uint8_t {
  Image = 0,
  Video = 1,
};

// The acquired bytes of one image or video. Moved, not copied.
struct OwnedMedia {
  MediaKind kind = MediaKind::Image;
  std::vector<std::uint8_t> bytes;  // the complete encoded file
  std::string media_type;           // declared MIME type; may be empty
  std::string source;               // "inline-data", "inline-bytes", or the URL or path
  bool oversized_image_error = false;
};

enum class PromptPartKind : std::uint8_t {
  Text = 0,
  Media = 1,
};

struct PromptPart {
  PromptPartKind kind = PromptPartKind::Text;
  std::string text;  // Text parts
  OwnedMedia media;  // Media parts
};

struct PromptToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text of the arguments object
};

struct PromptMessage {
  ChatRole role = ChatRole::User;
  std::vector<PromptPart> content;
  std::string reasoning_content;  // empty = none
  std::vector<PromptToolCall> tool_calls;
  std::string tool_call_id;  // empty = none
};

enum class ContextCacheMarkerLocation : std::uint8_t {
  Message = 0,
  MessagePart = 1,
  LeadingInstruction = 2,
  Tool = 3,
};

// One explicit cache boundary; each location uses its own fields and leaves
// the others zero (the frontend validates them when it plans the cache).
struct ContextCacheMarker {
  std::uint32_t message = 0;
  std::uint8_t kind = 0;      // 0 shared, 1 not shared
  std::uint8_t evidence = 0;  // bit set of reasons for a shared marker
  std::uint8_t location = 0;  // ContextCacheMarkerLocation
  std::uint32_t instruction_bytes = 0;
  std::uint32_t tool = 0;
  std::uint32_t part = 0;
};

struct ContextCacheHints {
  std::optional<std::string> session_key;   // 1 to 256 bytes when present
  std::uint8_t retention = 0;               // 0 unspecified, 1 live session, 2 the third retention
  std::vector<ContextCacheMarker> markers;  // at most four
  bool automatic_markers = true;
  bool publish = true;
};

struct PromptInput {
  std::vector<PromptMessage> messages;  // oldest first
  bool continue_final_message = false;
  std::optional<bool> enable_thinking;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> preserve_thinking;
  std::string chat_template_kwargs;  // JSON object text; empty = none
  bool add_vision_id = false;
  std::vector<std::string> tools;  // one JSON text per declared tool
  ContextCacheHints cache;
};

// A request's deadline and cancellation check. The caller owns it; the
// frontend holds a const reference for the duration of one call.
struct PreparationControl {
  SteadyTimePoint deadline{};          // epoch = no deadline
  std::function<bool()> is_cancelled;  // empty = never cancelled

  // Throws RequestError Cancelled ("inference request was cancelled during "
  // + phase), else Expired when the deadline has been reached ("inference
  // request expired during " + phase). Cancellation wins over expiry.
  void check(std::string_view phase) const;
};

}  // namespace drelix

namespace drelix::models::qwen3_5::frontend {

enum class ChatContentKind : std::uint32_t {
  Text = 0,
  Image = 1,
  Video = 2,
};

struct ChatContentPart {
  ChatContentKind kind = ChatContentKind::Text;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::string media_type;
  std::string source;
  bool oversized_image_error = false;
};

struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::vector<ChatContentPart> content;
  std::string reasoning_content;
  std::vector<ChatToolCall> tool_calls;
  std::string tool_call_id;

  bool has_media() const;
};

// Consumes the messages (the vector is empty afterwards). A media part
// without bytes, an unknown media kind or an unknown part kind is refused.
std::vector<ChatMessage> to_chat_messages(std::vector<PromptMessage>&& messages);

ChatContentPart make_image_part(OwnedMedia& media);
ChatContentPart make_video_part(OwnedMedia& media);

}  // namespace drelix::models::qwen3_5::frontend
