/*
 * Renders generation results as Chat Completions JSON, whole or in pieces. render_chat_completion
 * builds the complete body: message, single choice, envelope, timings and usage. The other public
 * helpers produce parts such as chunk choices, progress and SSE frames for callers to assemble.
 * Nothing is kept between calls, so the id and creation time live in a ChatCompletionIdentity that
 * the caller passes in. Counts and durations are clamped before they are converted or divided, so
 * odd inputs give zeros instead of wrapped or infinite numbers.
 */
#include "serve/chat_response.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "serve/identifiers.h"

namespace drelix::serve {
namespace {

// NaN, infinities and negative durations become 0, which the rate formulas treat as "no
// measurement".
double positive_or_zero(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }

}  // namespace

// Make it once per completion and pass it along; a second call would produce its own id and time.
ChatCompletionIdentity make_chat_completion_identity(std::string model) {
  return {make_chat_completion_id(), std::move(model), unix_time_seconds()};
}

// Running out of output budget or of context both read as "length". Tool calls are not known here,
// so the caller has to choose "tool_calls" itself.
std::string_view openai_finish_reason(FinishReason reason) noexcept {
  return reason == FinishReason::OutputLimit || reason == FinishReason::ContextCapacity ? "length" : "stop";
}

// With prompt 100, cached 40, predicted 11, prompt_ms 30 and predicted_ms 200, it gives prompt_n
// 60, 0.5 ms per prompt token and 2000 per second, then 20 ms per predicted token and 50 per
// second.
ChatTimings make_chat_timings(std::uint32_t prompt, std::uint32_t cached, std::int32_t predicted,
                              double prompt_ms, double predicted_ms, std::uint64_t draft_count,
                              std::uint64_t accepted_draft_count) {
  ChatTimings t;
  // Capping at the prompt size keeps the unsigned subtraction on the next line from wrapping.
  t.cache_n = std::min(prompt, cached);
  t.prompt_n = prompt - t.cache_n;
  t.prompt_ms = positive_or_zero(prompt_ms);
  t.predicted_ms = positive_or_zero(predicted_ms);
  t.prompt_per_token_ms = t.prompt_n > 0 ? t.prompt_ms / t.prompt_n : 0.0;
  t.prompt_per_second = t.prompt_ms > 0 ? t.prompt_n * 1000.0 / t.prompt_ms : 0.0;
  t.predicted_n = static_cast<std::uint32_t>(std::max(predicted, 0));
  // Decode time is spread over the gaps between tokens, so 11 tokens make 10 intervals. With one
  // token or none there is no gap, and both predicted rates are 0.
  const std::uint32_t intervals = t.predicted_n > 0 ? t.predicted_n - 1 : 0;
  t.predicted_per_token_ms = intervals > 0 ? t.predicted_ms / intervals : 0.0;
  t.predicted_per_second = t.predicted_ms > 0 ? intervals * 1000.0 / t.predicted_ms : 0.0;
  t.draft_n = draft_count;
  t.draft_n_accepted = accepted_draft_count;
  return t;
}

// Converts seconds to milliseconds and clamps negative token counts before the unsigned cast. Time
// to first output serves as prompt time, which is why the first token is left out of the decode
// rate.
ChatTimings chat_timings_from_outcome(const GenerationOutcome& outcome) {
  return make_chat_timings(static_cast<std::uint32_t>(std::max(outcome.prompt_tokens, 0)),
                           outcome.reused_prompt_tokens, std::max(outcome.completion_tokens, 0),
                           outcome.observed_first_output_seconds * 1000.0,
                           outcome.observed_decode_seconds * 1000.0, outcome.speculative.drafted_tokens,
                           outcome.speculative.accepted_tokens);
}

SortedJson render_chat_timings(const ChatTimings& t) {
  SortedJson out = SortedJson::object();
  out["cache_n"] = t.cache_n;
  // Both draft keys are omitted when nothing was drafted, so readers must not expect them to be
  // there.
  if (t.draft_n != 0) {
    out["draft_n"] = t.draft_n;
    out["draft_n_accepted"] = t.draft_n_accepted;
  }
  out["predicted_ms"] = t.predicted_ms;
  out["predicted_n"] = t.predicted_n;
  out["predicted_per_second"] = t.predicted_per_second;
  out["predicted_per_token_ms"] = t.predicted_per_token_ms;
  out["prompt_ms"] = t.prompt_ms;
  out["prompt_n"] = t.prompt_n;
  out["prompt_per_second"] = t.prompt_per_second;
  out["prompt_per_token_ms"] = t.prompt_per_token_ms;
  return out;
}

SortedJson render_chat_usage(std::int32_t prompt, std::int32_t completion, std::int32_t cached,
                             std::int32_t reasoning) {
  // A cached count of 80 for a prompt of 50 is shown as 50, and a negative one as 0.
  const std::int32_t shown_cached = cached < 0 ? 0 : std::min(cached, prompt);
  SortedJson usage = SortedJson::object();
  usage["completion_tokens"] = completion;
  usage["completion_tokens_details"] = SortedJson{{"reasoning_tokens", std::max(reasoning, 0)}};
  usage["prompt_tokens"] = prompt;
  usage["prompt_tokens_details"] = SortedJson{{"cached_tokens", shown_cached}};
  // Widened before adding, because two large 32-bit counts could overflow their own type.
  usage["total_tokens"] = static_cast<std::int64_t>(prompt) + completion;
  return usage;
}

SortedJson render_prompt_progress(std::uint32_t total, std::uint32_t cache, std::uint32_t processed,
                                  std::uint64_t elapsed_ns) {
  SortedJson progress = SortedJson::object();
  progress["cache"] = cache;
  progress["processed"] = processed;
  // Integer division drops the fraction: 1999999 ns is reported as 1 ms.
  progress["time_ms"] = elapsed_ns / 1000000u;
  progress["total"] = total;
  return progress;
}

// The ids are made here, not taken from the outcome. Calling this twice for the same calls makes
// ids twice, so keep the result if the ids must match across several outputs.
std::vector<ToolCall> make_chat_tool_calls(const std::vector<drelix::ToolCall>& calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) out.push_back({make_tool_call_id(), call.name, call.arguments});
  return out;
}

SortedJson render_chat_tool_calls(const std::vector<ToolCall>& calls, bool with_index) {
  SortedJson list = SortedJson::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SortedJson call = SortedJson::object();
    call["function"] = SortedJson{{"arguments", calls[i].arguments}, {"name", calls[i].name}};
    call["id"] = calls[i].id;
    // The position is added only on request; the complete body leaves it out.
    if (with_index) call["index"] = i;
    call["type"] = "function";
    list.push_back(std::move(call));
  }
  return list;
}

SortedJson make_chat_envelope(const ChatCompletionIdentity& identity, std::string_view object) {
  SortedJson envelope = SortedJson::object();
  envelope["created"] = identity.created;
  envelope["id"] = identity.id;
  envelope["model"] = identity.model;
  envelope["object"] = std::string(object);
  return envelope;
}

SortedJson render_chunk_choice(SortedJson delta, std::string_view finish_reason) {
  SortedJson choice = SortedJson::object();
  choice["delta"] = std::move(delta);
  // An empty reason means the choice is not finished yet and is written as null, not as an empty
  // string.
  choice["finish_reason"] =
      finish_reason.empty() ? SortedJson(nullptr) : SortedJson(std::string(finish_reason));
  choice["index"] = 0;
  choice["logprobs"] = nullptr;
  return choice;
}

// The blank line ends the SSE event. One data line is enough because JSON escapes line breaks
// inside strings.
std::string sse_data_frames(const SortedJson& value) { return "data: " + dump_compact(value) + "\n\n"; }

std::string render_chat_completion(const ChatCompletionIdentity& identity, const GenerationOutcome& outcome) {
  const bool has_calls = !outcome.tool_calls.empty();
  SortedJson message = SortedJson::object();
  message["content"] =
      has_calls && outcome.content.empty() ? SortedJson(nullptr) : SortedJson(outcome.content);
  if (!outcome.reasoning.empty()) message["reasoning_content"] = outcome.reasoning;
  message["refusal"] = nullptr;
  message["role"] = "assistant";
  if (has_calls) {
    message["tool_calls"] = render_chat_tool_calls(make_chat_tool_calls(outcome.tool_calls), false);
  }
  SortedJson choice = SortedJson::object();
  choice["finish_reason"] =
      has_calls ? std::string("tool_calls") : std::string(openai_finish_reason(outcome.finish_reason));
  choice["index"] = 0;
  choice["logprobs"] = nullptr;
  choice["message"] = std::move(message);

  SortedJson body = make_chat_envelope(identity, "chat.completion");
  body["choices"] = SortedJson::array({std::move(choice)});
  body["timings"] = render_chat_timings(chat_timings_from_outcome(outcome));
  body["usage"] = render_chat_usage(
      outcome.prompt_tokens, outcome.completion_tokens,
      static_cast<std::int32_t>(std::min<std::uint32_t>(outcome.reused_prompt_tokens, 0x7fffffffu)),
      outcome.reasoning_tokens);
  return dump_compact(body);
}

}  // namespace drelix::serve
