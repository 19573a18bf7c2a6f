/*
 * Turns one finished generation into the JSON object a Responses client receives, and hands back
 * the output items and the assistant turn as separate values. The envelope repeats the request's
 * settings, and both the in-progress snapshot and the final body add the same six members to it,
 * so the two have the same member names. The finish reason is first mapped to a status word, which
 * then decides item statuses, completed_at, incomplete_details and whether a silent generation
 * still yields a message. Ids that a stream announced are consumed; empty ones are replaced.
 */
#include "serve/responses_render.h"

#include <algorithm>
#include <utility>

#include "serve/identifiers.h"
#include "serve/json_values.h"

namespace drelix::serve {
namespace {

// Taken by value so that callers can move a stream's id in; an announced id reaches the final
// object unchanged.
std::string id_or_new(std::string id, std::string_view prefix) {
  return id.empty() ? make_prefixed_id(prefix) : std::move(id);
}

// The cached count is the larger of floor and the engine's reuse, held between 0 and the prompt
// size. With prompt 100, reuse 40 and floor 64 it is 64; with prompt 50 it is 50. The total is
// added in 64 bits because prompt was widened first.
SortedJson usage_of(const GenerationOutcome& outcome, std::int32_t floor) {
  const std::int64_t prompt = outcome.prompt_tokens;
  // The unsigned count is cut to the largest int32 before the cast; a larger value could turn
  // negative and lose to the floor.
  const std::int64_t hit =
      static_cast<std::int32_t>(std::min<std::uint32_t>(outcome.reused_prompt_tokens, 0x7fffffffu));
  std::int64_t cached = std::max<std::int64_t>(floor, hit);
  cached = std::clamp<std::int64_t>(cached, 0, std::max<std::int64_t>(prompt, 0));
  return SortedJson{{"input_tokens", outcome.prompt_tokens},
                    {"input_tokens_details", {{"cached_tokens", cached}}},
                    {"output_tokens", outcome.completion_tokens},
                    {"output_tokens_details", {{"reasoning_tokens", outcome.reasoning_tokens}}},
                    {"total_tokens", prompt + outcome.completion_tokens}};
}

}  // namespace

std::string_view response_status_name(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::None:
    case FinishReason::StopToken:
    case FinishReason::StopString:
      return "completed";
    case FinishReason::OutputLimit:
    case FinishReason::ContextCapacity:
      return "incomplete";
    case FinishReason::Cancelled:
      return "cancelled";
  }
  // Reached by a reason that has no case above. Without a default label a compiler can still warn
  // when a new FinishReason is left out.
  return "failed";
}

// A completed generation with no text, calls or reasoning still gets an empty message, so its
// output is not an empty list. Calls alone or reasoning alone get none, and neither does an empty
// generation that was cancelled.
bool has_message_item(const GenerationOutcome& outcome, std::string_view status) noexcept {
  return !outcome.content.empty() ||
         (outcome.tool_calls.empty() && outcome.reasoning.empty() && status == "completed");
}

void set_function_call_name(SortedJson& object, const OpenAIResponsesRequest& request,
                            const std::string& called_name) {
  // The key is the engine's tool name. A called name without an entry is passed through as it is,
  // with no namespace.
  auto it = request.function_identities.find(called_name);
  if (it == request.function_identities.end()) {
    object["name"] = called_name;
    return;
  }
  object["name"] = it->second.name;
  if (it->second.namespace_name) object["namespace"] = *it->second.namespace_name;
}

SortedJson render_response_envelope(const std::string& response_id, std::int64_t created_at,
                                    const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling) {
  // summary stays null because the request parser refuses that option.
  SortedJson reasoning{{"effort", nullptr}, {"summary", nullptr}};
  if (request.request.reasoning_effort) {
    reasoning["effort"] = std::string(reasoning_effort_name(*request.request.reasoning_effort));
  }
  return SortedJson{{"background", false},
                    {"created_at", created_at},
                    {"id", response_id},
                    {"instructions", optional_json(request.instructions)},
                    {"max_output_tokens", optional_json(request.max_output_tokens)},
                    {"max_tool_calls", optional_json(request.max_tool_calls)},
                    {"metadata", request.metadata},
                    {"model", request.model},
                    {"object", "response"},
                    {"parallel_tool_calls", request.parallel_tool_calls},
                    {"previous_response_id", optional_json(request.previous_response_id)},
                    {"reasoning", std::move(reasoning)},
                    {"service_tier", "default"},
                    {"store", request.store},
                    {"temperature", static_cast<double>(sampling.temperature)},
                    {"text", {{"format", {{"type", "text"}}}}},
                    {"tool_choice", request.tool_choice_echo},
                    {"tools", request.tools_echo},
                    {"top_logprobs", 0},
                    {"top_p", static_cast<double>(sampling.top_p)},
                    {"truncation", "disabled"}};
}

SortedJson render_in_progress_response(const std::string& response_id, std::int64_t created_at,
                                       const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling) {
  SortedJson body = render_response_envelope(response_id, created_at, request, sampling);
  body["completed_at"] = nullptr;
  body["error"] = nullptr;
  body["incomplete_details"] = nullptr;
  body["output"] = SortedJson::array();
  body["status"] = "in_progress";
  body["usage"] = nullptr;
  return body;
}

RenderedResponse render_response(const std::string& response_id, std::int64_t created_at,
                                 const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling,
                                 const GenerationOutcome& outcome) {
  return render_response_body(response_id, created_at, request, sampling, outcome, {});
}

RenderedResponse render_response_body(const std::string& response_id, std::int64_t created_at,
                                      const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling,
                                      const GenerationOutcome& outcome, ResponseItemIds ids) {
  const std::string status(response_status_name(outcome.finish_reason));
  // A cancelled or failed response also marks its message incomplete.
  const std::string item_status = status == "completed" ? "completed" : "incomplete";
  // Reasoning counts as finished once text or a call followed it, even if the response was cut.
  // With OutputLimit after reasoning and the text "Hel", the reasoning item is completed and the
  // message incomplete; with reasoning alone, the reasoning item is incomplete.
  const bool answered = !outcome.content.empty() || !outcome.tool_calls.empty();
  RenderedResponse rendered;

  std::optional<SortedJson> reasoning_item;
  if (!outcome.reasoning.empty()) {
    // Only the shown item uses the streamed text. The recorded turn below keeps outcome.reasoning
    // in full, so the two can differ.
    const std::string& text = ids.streamed_reasoning ? *ids.streamed_reasoning : outcome.reasoning;
    reasoning_item =
        SortedJson{{"content", SortedJson::array({{{"text", text}, {"type", "reasoning_text"}}})},
                   {"id", id_or_new(std::move(ids.reasoning_item_id), "rs")},
                   {"status", answered ? "completed" : item_status},
                   {"summary", SortedJson::array()},
                   {"type", "reasoning"}};
  }
  std::optional<SortedJson> message_item;
  if (has_message_item(outcome, status)) {
    message_item = SortedJson{
        {"content",
         SortedJson::array(
             {{{"annotations", SortedJson::array()}, {"text", outcome.content}, {"type", "output_text"}}})},
        {"id", id_or_new(std::move(ids.message_item_id), "msg")},
        {"role", "assistant"},
        {"status", item_status},
        {"type", "message"}};
  }
  if (ids.reasoning_after_message && message_item) {
    rendered.output.push_back(std::move(*message_item));
    // Moving the value out leaves the optional engaged, so without the reset the message would be
    // pushed a second time below.
    message_item.reset();
  }
  if (reasoning_item) rendered.output.push_back(std::move(*reasoning_item));
  if (message_item) rendered.output.push_back(std::move(*message_item));

  const std::size_t calls = outcome.tool_calls.size();
  // Pads short or empty id lists with empty strings, which id_or_new replaces, so indexing by call
  // number stays in range.
  ids.function_call_item_ids.resize(calls);
  ids.call_ids.resize(calls);
  RequestMessage turn;
  turn.role = MessageRole::Assistant;
  turn.reasoning = outcome.reasoning;
  for (std::size_t i = 0; i < calls; ++i) {
    const drelix::ToolCall& call = outcome.tool_calls[i];
    // Made once and used in both the item and the recorded turn; separate ids would keep a later
    // function output from matching its call.
    std::string call_id = id_or_new(std::move(ids.call_ids[i]), "call");
    SortedJson item{{"arguments", call.arguments},
                    {"call_id", call_id},
                    {"id", id_or_new(std::move(ids.function_call_item_ids[i]), "fc")},
                    {"status", "completed"},
                    {"type", "function_call"}};
    // The item gets the declared name, while the turn below keeps the engine's name.
    set_function_call_name(item, request, call.name);
    rendered.output.push_back(std::move(item));
    turn.tool_calls.push_back(ToolCall{std::move(call_id), call.name, call.arguments});
  }
  if (!outcome.content.empty()) {
    ContentPart part;
    part.kind = ContentKind::Text;
    part.text = outcome.content;
    part.type_label = "output_text";
    turn.content.push_back(std::move(part));
  }
  // A generation that completed with nothing still records an empty assistant turn; a cancelled or
  // failed one that produced nothing leaves messages empty.
  if (!outcome.reasoning.empty() || !outcome.content.empty() || calls != 0 || status == "completed") {
    rendered.messages.push_back(std::move(turn));
  }

  SortedJson& body = rendered.body;
  body = render_response_envelope(response_id, created_at, request, sampling);
  body["completed_at"] = status == "completed" ? SortedJson(unix_time_seconds()) : SortedJson(nullptr);
  body["error"] = nullptr;
  // OutputLimit and ContextCapacity both arrive here as "incomplete" and share this one reason.
  body["incomplete_details"] =
      status == "incomplete" ? SortedJson{{"reason", "max_output_tokens"}} : SortedJson(nullptr);
  // Copies the items, since the caller also receives rendered.output.
  body["output"] = SortedJson(rendered.output);
  body["status"] = status;
  body["usage"] = usage_of(outcome, sampling.cached_tokens_floor);
  return rendered;
}

std::string render_input_tokens(std::int32_t count) {
  return dump_compact(SortedJson{{"input_tokens", count}, {"object", "response.input_tokens"}});
}

}  // namespace drelix::serve
