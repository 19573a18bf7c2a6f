// The API-neutral generation request of drelix-serve.
//
// Every API family's parser (Chat Completions, Anthropic Messages, OpenAI
// Responses) fills one GenerationRequest; the generation service resolves
// thinking and sampling options and builds the prompt input from it and from
// nothing else. Plain values: built by the parser on the request's HTTP
// worker thread, moved to the handler, read through const references.
// The model id and each family's response flags travel beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_source.h"
#include "models/qwen3_5/frontend/prompt_input.h"

namespace drelix::serve {

// The engine's effort levels (none 0 .. max 6) and chat roles (system 0,
// developer 1, user 2, assistant 3, tool 4) are the request record's too.
using drelix::ReasoningEffort;
using MessageRole = drelix::ChatRole;

// The exact, case-sensitive API word ("none" .. "max"); no value otherwise.
std::optional<ReasoningEffort> reasoning_effort_from_word(std::string_view word) noexcept;
// The inverse; "" for a value above 6.
std::string_view reasoning_effort_name(ReasoningEffort effort) noexcept;

// Any value other than the three named ones marks a part whose API type the
// prompt cannot carry; the prompt builder refuses it quoting `type_label`.
enum class ContentKind : std::uint32_t { Text = 0, Image = 1, Video = 2, Unsupported = 3 };

enum class ToolChoice : std::uint32_t { Auto = 0, None = 1 };

// A prompt-cache boundary. `evidence` bits: 1 explicit client breakpoint,
// 2 automatic breakpoint the request asked for, 4 automatic by default.
// `ttl`: 0 unspecified, 1 five minutes, 2 one hour (Anthropic only).
struct CacheBreakpoint {
  std::uint8_t kind = 0;
  std::uint8_t evidence = 0;
  std::uint8_t ttl = 0;
  bool operator==(const CacheBreakpoint&) const = default;
};

inline constexpr std::uint8_t kEvidenceExplicit = 1;
inline constexpr std::uint8_t kEvidenceRequested = 2;
inline constexpr std::uint8_t kEvidenceDefault = 4;

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as given
};

struct ContentPart {
  ContentKind kind = ContentKind::Text;
  std::string text;
  std::string type_label;  // the API's type word, quoted in refusals
  MediaSource source;      // image and video parts only
  // An image beyond the vision input limits is refused, not downsized
  // (Anthropic transformations.oversized_image "error"); copied into the
  // acquired media.
  bool reject_oversized = false;
  std::optional<CacheBreakpoint> cache_breakpoint;
};

struct RequestMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentPart> content;
  std::vector<ToolCall> tool_calls;  // assistant history only
  std::string tool_call_id;          // tool messages only
  std::optional<std::string> name;   // a tool result's function name, not rendered
  std::optional<std::string> phase;  // Responses assistant phase, not rendered
  bool tool_error = false;           // the tool result reports a failure
  std::string reasoning;             // assistant reasoning from history
  std::optional<CacheBreakpoint> cache_breakpoint;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters;                     // JSON object text
  std::optional<std::string> input_examples;  // JSON text
  std::optional<CacheBreakpoint> cache_breakpoint;
};

// Client sampling values as given; ranges are checked when resolved.
struct RequestSampling {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> min_p;
  std::optional<std::int32_t> top_k;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::optional<std::uint64_t> seed;
};

struct GenerationRequest {
  std::vector<RequestMessage> messages;
  std::vector<ToolDefinition> tools;
  // Longest function name the tool-call output decoder accepts; the
  // Anthropic Messages parser sets 128.
  std::uint32_t tool_name_max_length = 64;
  ToolChoice tool_choice = ToolChoice::Auto;
  std::vector<std::string> stop;
  bool stop_in_reasoning = false;  // stop strings also end reasoning
  std::uint32_t max_output_tokens = 0;
  std::optional<bool> enable_thinking;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> preserve_thinking;
  std::string chat_template_kwargs;  // compact JSON object text; empty = none
  // The last message is an assistant prefill the answer continues.
  bool continue_final_message = false;
  // The frontend may place its own automatic cache markers.
  bool automatic_cache_markers = true;
  RequestSampling sampling;
};

// Content parts of kind image or video over all messages.
std::size_t count_media_parts(const GenerationRequest& request);
// Bytes of the text the prompt may render: message contents, reasoning,
// tool calls, tool results' ids, tool definitions, template keywords and
// stop strings (media sources not included).
std::uint64_t prompt_text_bytes(const GenerationRequest& request);
// Some message has tool calls or the tool role.
bool has_tool_history(const GenerationRequest& request);

}  // namespace drelix::serve
