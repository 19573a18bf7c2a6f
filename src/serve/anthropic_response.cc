/*
 * Renders a finished GenerationOutcome as an Anthropic message, and supplies the usage objects,
 * ids, event framing and prefix check that streaming output needs. render_anthropic_message ties
 * the helpers together: stop decision first, then content blocks, then usage. Outcomes that cannot
 * be expressed in this format raise std::logic_error, as they point to an internal inconsistency
 * and not to a bad request.
 */
#include "serve/anthropic_response.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "serve/identifiers.h"

namespace drelix::serve {
namespace {

// The JSON library reads a braced list of pairs that each start with a string as an object, not an
// array.
SortedJson server_tool_use() { return SortedJson{{"web_fetch_requests", 0}, {"web_search_requests", 0}}; }

}  // namespace

AnthropicMessageIdentity make_anthropic_message_identity(std::string request_id, std::string model) {
  return {std::move(request_id), make_random_id("msg_"), std::move(model)};
}

// Every call draws new ids, so a caller that mentions the same tool call more than once must keep
// the returned list.
std::vector<ToolCall> make_anthropic_tool_ids(const GenerationOutcome& outcome) {
  std::vector<ToolCall> calls;
  calls.reserve(outcome.tool_calls.size());
  for (const auto& call : outcome.tool_calls) {
    calls.push_back({make_random_id("toolu_"), call.name, call.arguments});
  }
  return calls;
}

Json parse_anthropic_tool_input(const ToolCall& call) {
  // The engine's arguments are a flat object, but bound the depth anyway
  // before the recursive walks that follow.
  if (json_nesting_depth(call.arguments, kMaxJsonDepth) <= kMaxJsonDepth) {
    // The false argument turns off parse exceptions. Malformed text then yields a discarded value,
    // which is not an object and falls through to the throw.
    Json input = Json::parse(call.arguments, nullptr, false);
    if (input.is_object()) return input;
  }
  throw std::logic_error("Engine produced non-object Anthropic tool input");
}

AnthropicStopDecision anthropic_stop_reason(const GenerationOutcome& outcome) {
  // Tool calls outrank the finish reason: an outcome that hit the output limit but holds a call
  // still reports "tool_use".
  if (!outcome.tool_calls.empty()) return {"tool_use", std::nullopt};
  switch (outcome.finish_reason) {
    case FinishReason::None:
    case FinishReason::StopToken:
      return {"end_turn", std::nullopt};
    case FinishReason::OutputLimit:
      return {"max_tokens", std::nullopt};
    case FinishReason::ContextCapacity:
      return {"model_context_window_exceeded", std::nullopt};
    case FinishReason::StopString:
      // The matched string is sent to the client as stop_sequence, so this reason cannot be
      // reported without it.
      if (!outcome.matched_stop) {
        throw std::logic_error("stop-string terminal result has no matched declaration");
      }
      return {"stop_sequence", outcome.matched_stop};
    case FinishReason::Cancelled:
      throw std::logic_error("cancelled generation cannot be serialized as an Anthropic message");
  }
  throw std::logic_error("unknown Engine finish reason");
}

SortedJson render_anthropic_usage(std::int32_t prompt_tokens, std::optional<std::int64_t> cached) {
  // Raising a negative prompt count to 0 also keeps the clamp below valid, as its upper bound must
  // not be under its lower one.
  const std::int64_t p = std::max<std::int64_t>(prompt_tokens, 0);
  SortedJson usage = SortedJson::object();
  usage["cache_creation"] = nullptr;
  usage["cache_creation_input_tokens"] = nullptr;
  if (cached) {
    // Cached tokens are taken out of input_tokens so the two add up to the prompt. For a prompt of
    // 100, a cached count of 30 gives 30 and 70, and 120 is cut to 100 and 0.
    const std::int64_t c = std::clamp<std::int64_t>(*cached, 0, p);
    usage["cache_read_input_tokens"] = c;
    usage["input_tokens"] = p - c;
  } else {
    usage["cache_read_input_tokens"] = nullptr;
    usage["input_tokens"] = p;
  }
  usage["inference_geo"] = nullptr;
  usage["output_tokens"] = 0;
  usage["server_tool_use"] = server_tool_use();
  usage["service_tier"] = nullptr;
  return usage;
}

// Unlike the usage at the start of a stream, the cache read count is always a number here, capped
// at the prompt size. A prompt of 100 with 40 reused gives 40 read and 60 input.
SortedJson render_anthropic_final_usage(const GenerationOutcome& outcome) {
  const std::int64_t p = std::max<std::int64_t>(outcome.prompt_tokens, 0);
  const std::int64_t c = std::min<std::int64_t>(outcome.reused_prompt_tokens, p);
  SortedJson usage = SortedJson::object();
  usage["cache_creation"] = nullptr;
  usage["cache_creation_input_tokens"] = nullptr;
  usage["cache_read_input_tokens"] = c;
  usage["inference_geo"] = nullptr;
  usage["input_tokens"] = p - c;
  usage["output_tokens"] = std::max(outcome.completion_tokens, 0);
  usage["output_tokens_details"] = SortedJson{{"thinking_tokens", std::max(outcome.reasoning_tokens, 0)}};
  usage["server_tool_use"] = server_tool_use();
  usage["service_tier"] = nullptr;
  return usage;
}

// Blocks go out as thinking, text, then tool calls, and empty reasoning or text adds no block. An
// outcome with none of them yields an empty content array.
std::string render_anthropic_message(const AnthropicMessageIdentity& identity,
                                     const GenerationOutcome& outcome) {
  const AnthropicStopDecision stop = anthropic_stop_reason(outcome);
  Json content = Json::array();
  if (!outcome.reasoning.empty()) {
    Json block = Json::object();
    block["type"] = "thinking";
    block["thinking"] = outcome.reasoning;
    // The signature is simply the message id.
    block["signature"] = identity.id;
    content.push_back(std::move(block));
  }
  if (!outcome.content.empty()) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = outcome.content;
    content.push_back(std::move(block));
  }
  for (const ToolCall& call : make_anthropic_tool_ids(outcome)) {
    Json block = Json::object();
    block["type"] = "tool_use";
    block["id"] = call.id;
    block["name"] = call.name;
    block["input"] = parse_anthropic_tool_input(call);
    content.push_back(std::move(block));
  }
  Json message = Json::object();
  message["id"] = identity.id;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = identity.model;
  message["content"] = std::move(content);
  message["stop_reason"] = stop.stop_reason;
  message["stop_sequence"] = stop.stop_sequence ? Json(*stop.stop_sequence) : Json(nullptr);
  message["usage"] = Json(render_anthropic_final_usage(outcome));
  return dump_compact(message);
}

std::string render_anthropic_count_tokens(std::int32_t count) {
  return dump_compact(SortedJson{{"input_tokens", count}});
}

std::string anthropic_sse_event(std::string_view name, const SortedJson& data) {
  std::string frame = "event: ";
  frame.append(name);
  frame += "\ndata: ";
  frame += dump_compact(data);
  // The blank line ends the event. Compact JSON escapes line breaks inside strings, so the payload
  // fits on one data line.
  frame += "\n\n";
  return frame;
}

void check_anthropic_stream_prefix(std::string_view terminal, std::string_view streamed,
                                   std::string_view word) {
  // substr stops at the end of terminal, so streamed text longer than the final text also fails.
  // "Hel" against "Hello" passes, "Hello!" does not, and an empty streamed text always passes.
  if (terminal.substr(0, streamed.size()) != streamed) {
    throw std::logic_error("streamed Anthropic " + std::string(word) + " does not match terminal output");
  }
}

}  // namespace drelix::serve
