// OpenAI Chat Completions output: the non-streaming chat.completion object
// and the pieces shared with the chunk stream (chat_stream.h). All objects use
// the key-sorted JSON type and compact serialisation. Pure functions except
// the identifier draws; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serve/generation_outcome.h"
#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

struct ChatCompletionIdentity {
  std::string id;  // "chatcmpl-" + 16 hex digits
  std::string model;
  std::int64_t created = 0;
};

struct ChatTimings {
  std::uint32_t cache_n = 0;
  std::uint32_t prompt_n = 0;
  double prompt_ms = 0;
  double prompt_per_token_ms = 0;
  double prompt_per_second = 0;
  std::uint32_t predicted_n = 0;
  double predicted_ms = 0;
  double predicted_per_token_ms = 0;
  double predicted_per_second = 0;
  std::uint64_t draft_n = 0;
  std::uint64_t draft_n_accepted = 0;
};

ChatCompletionIdentity make_chat_completion_identity(std::string model);

// "length" for OutputLimit and ContextCapacity, "stop" for everything else.
std::string_view openai_finish_reason(FinishReason reason) noexcept;

ChatTimings make_chat_timings(std::uint32_t prompt, std::uint32_t cached, std::int32_t predicted,
                              double prompt_ms, double predicted_ms, std::uint64_t draft_count,
                              std::uint64_t accepted_draft_count);
ChatTimings chat_timings_from_outcome(const GenerationOutcome& outcome);
SortedJson render_chat_timings(const ChatTimings& timings);
SortedJson render_chat_usage(std::int32_t prompt, std::int32_t completion, std::int32_t cached,
                             std::int32_t reasoning);
SortedJson render_prompt_progress(std::uint32_t total, std::uint32_t cache, std::uint32_t processed,
                                  std::uint64_t elapsed_ns);

// One ToolCall per outcome call with a fresh "call_" id.
std::vector<ToolCall> make_chat_tool_calls(const std::vector<drelix::ToolCall>& calls);
SortedJson render_chat_tool_calls(const std::vector<ToolCall>& calls, bool with_index);

// {"created","id","model","object": name}.
SortedJson make_chat_envelope(const ChatCompletionIdentity& identity, std::string_view object);
// {"delta","finish_reason","index":0,"logprobs":null}; an empty reason is null.
SortedJson render_chunk_choice(SortedJson delta, std::string_view finish_reason);
// "data: " + compact JSON + "\n\n".
std::string sse_data_frames(const SortedJson& value);

// The compact JSON text of the chat.completion object.
std::string render_chat_completion(const ChatCompletionIdentity& identity, const GenerationOutcome& outcome);

}  // namespace drelix::serve
