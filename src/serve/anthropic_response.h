// Anthropic Messages output: identities, the stop decision, usage objects,
// the non-streaming message, the token-count body and the SSE frame form.
// The stream renderer is anthropic_stream.h. Pure functions except the
// identifier draws; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/generation_outcome.h"
#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

struct AnthropicMessageIdentity {
  std::string request_id;  // "req_" + 16 hex digits
  std::string id;          // "msg_" + 16 hex digits
  std::string model;
};

struct AnthropicStopDecision {
  std::string stop_reason;
  std::optional<std::string> stop_sequence;
};

AnthropicMessageIdentity make_anthropic_message_identity(std::string request_id, std::string model);

// One ToolCall per outcome call with a fresh "toolu_" id.
std::vector<ToolCall> make_anthropic_tool_ids(const GenerationOutcome& outcome);

// The arguments text parsed as an ordered JSON object; std::logic_error
// "Engine produced non-object Anthropic tool input" otherwise.
Json parse_anthropic_tool_input(const ToolCall& call);

// "tool_use" when the outcome has tool calls, else by finish reason;
// std::logic_error for a cancelled generation, an unknown reason, or a stop
// string finish without a matched string.
AnthropicStopDecision anthropic_stop_reason(const GenerationOutcome& outcome);

// The usage of message_start; without a cached count "input_tokens" is the
// whole prompt and "cache_read_input_tokens" null.
SortedJson render_anthropic_usage(std::int32_t prompt_tokens, std::optional<std::int64_t> cached);
// The usage of the final message and of message_delta.
SortedJson render_anthropic_final_usage(const GenerationOutcome& outcome);

// The compact JSON text of the non-streaming message (members in insertion
// order; "usage" and its members sorted).
std::string render_anthropic_message(const AnthropicMessageIdentity& identity,
                                     const GenerationOutcome& outcome);

// {"input_tokens": count}.
std::string render_anthropic_count_tokens(std::int32_t count);

// "event: " + name + "\ndata: " + compact JSON + "\n\n".
std::string anthropic_sse_event(std::string_view name, const SortedJson& data);

// std::logic_error "streamed Anthropic <word> does not match terminal output"
// unless `streamed` is a prefix of `terminal`.
void check_anthropic_stream_prefix(std::string_view terminal, std::string_view streamed,
                                   std::string_view word);

}  // namespace drelix::serve
