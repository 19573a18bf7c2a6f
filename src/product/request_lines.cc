/*
 * Turns what is known about a request at each stage into a single console line of fields joined by
 * " | ", and prints the server's capacity figures at start-up. A builder assembles the text and
 * pairs it with a severity in a ConsoleEvent, and a log_* wrapper passes that to
 * emit_console_event. Lines about failures take their severity from the failure class and share
 * append_failure_detail for the status and reason. The start-up summary skips ConsoleEvent and
 * calls the logger directly.
 */
#include "product/request_lines.h"

#include <spdlog/logger.h>

#include "product/log_format.h"
#include "runtime/engine/engine.h"

namespace drelix::serve {
namespace {

using product::format_bytes;
using product::format_duration;
using product::format_grouped;
using product::format_percent;
using product::format_si_value;
using product::sanitize_for_log;

// Negative counts must be clamped before the cast to unsigned: -1 would otherwise print as a
// twenty-digit number. Here it prints as 0.
std::string grouped(std::int64_t value) { return format_grouped(value > 0 ? static_cast<std::uint64_t>(value) : 0); }

// The id keeps its plain digits, without grouping, so 1234567 gives "req#1234567" and can be
// searched for alongside the numeric request_id of the JSON log.
std::string request_tag(std::uint64_t request_id) { return "req#" + std::to_string(request_id); }

const char* stream_word(bool stream) { return stream ? "stream" : "non-stream"; }

std::uint8_t class_code(const RequestFailure& failure) { return static_cast<std::uint8_t>(failure.failure_class); }

std::uint8_t stage_code(const RequestFailure& failure) { return static_cast<std::uint8_t>(failure.stage); }

}  // namespace

void append_failure_detail(std::string& line, const RequestFailure& failure) {
  if (failure.status != 0) line += " | HTTP " + std::to_string(failure.status);
  line += " | ";
  // The machine code is preferred because it is more specific than the class; the class word keeps
  // the field from being empty when no code was set.
  line += failure.code.empty() ? std::string(failure_class_word(class_code(failure))) : humanize_code(failure.code);
}

ConsoleEvent request_started_event(const RequestSummary& s) {
  std::string line = request_tag(s.request_id) + " started | " + std::string(endpoint_label(s.protocol)) + " " +
                     stream_word(s.stream) + " | " + format_grouped(s.message_count) +
                     (s.message_count == 1 ? " message" : " messages") + " | max output " +
                     format_grouped(s.requested_output_tokens) + " | thinking ";
  if (s.enable_thinking) {
    // An absent effort means the client named none, so the line says that the template decides
    // instead of inventing a level.
    line += s.requested_reasoning_effort
                ? std::string(reasoning_effort_word(static_cast<std::uint8_t>(*s.requested_reasoning_effort)))
                : std::string("template default");
    // The budget sits inside the thinking branch, so a budget sent with thinking off does not
    // appear here, though request_descriptor_json still records it.
    if (s.thinking_budget) line += ", budget " + format_grouped(*s.thinking_budget);
  } else {
    line += "off";
  }
  if (s.media_item_count != 0) {
    line += " | media " + format_grouped(s.media_item_count);
    // Preparation time is shown only beside media; a text-only request gets no such field even
    // when its total is above zero.
    if (s.preparation_statistics.total > 0.0)
      line += ", prepared " + format_duration(s.preparation_statistics.total);
  }
  if (s.tool_count != 0) line += " | tools " + format_grouped(s.tool_count);
  // Unset and explicitly false look the same here, as neither adds a field.
  if (s.preserve_thinking.value_or(false)) line += " | preserve thinking";
  return ConsoleEvent{0, std::move(line)};
}

ConsoleEvent request_done_event(const RequestSummary& s, const GenerationOutcome& o) {
  std::string line = request_tag(s.request_id) + " done | " + std::string(endpoint_label(s.protocol)) + " | ";
  // Tool calls take the place of the finish reason, so a request that ended with two calls reads
  // "tool calls 2" and its finish reason is found only in the JSON record.
  if (!o.tool_calls.empty()) {
    line += "tool calls " + format_grouped(o.tool_calls.size());
  } else {
    line += finish_reason_word(static_cast<std::uint8_t>(o.finish_reason));
  }
  // Both counts are widened to signed 64-bit so that the subtraction for the prefill rate can go
  // below zero and be clamped, not wrap.
  const std::int64_t prompt = o.prompt_tokens;
  const std::int64_t hits = o.reused_prompt_tokens;
  line += " | prompt " + grouped(prompt) + " | output " + grouped(o.completion_tokens);
  // The share is cached tokens over the whole prompt: 1536 of 2048 gives 0.75. An empty prompt
  // takes 0.0 and so avoids dividing by zero.
  line += " | cache " + grouped(hits) + " (" +
          format_percent(prompt > 0 ? static_cast<double>(hits) / static_cast<double>(prompt) : 0.0);
  // Path 0, which result_json calls "root", adds no word.
  if (o.prefix_reuse_path != 0) line += ", " + std::string(prefix_reuse_word(o.prefix_reuse_path));
  line += ") | TTFT " + format_duration(o.timings.ttft) + " | total " + format_duration(o.timings.total);
  const double queue = o.engine_timing.queue_wait_seconds;
  // Waits under 10 ms are left out to keep the line short: 0.009 is dropped, 0.01 is printed.
  if (queue >= 0.01) line += " | queue " + format_duration(queue);
  if (o.timings.prefill > 0.0) {
    // The rate covers tokens really computed, not those reused from the cache. With a prompt of
    // 2048, 1536 hits and 0.5 s of prefill it is 512 / 0.5 = 1024 per second; counting the whole
    // prompt would give 4096.
    const std::int64_t computed = std::max<std::int64_t>(prompt - hits, 0);
    line += " | prefill " + format_si_value(static_cast<double>(computed) / o.timings.prefill, "tok");
  }
  if (o.timings.decode > 0.0) {
    // One output token is left out of the rate, since n tokens have n - 1 gaps between them: 101
    // tokens in 2 s give 50 per second. The clamp keeps an output of 0 tokens at 0 instead of -1.
    const std::int64_t decoded = std::max<std::int64_t>(static_cast<std::int64_t>(o.completion_tokens) - 1, 0);
    line += " | decode " + format_si_value(static_cast<double>(decoded) / o.timings.decode, "tok");
  }
  const auto& spec = o.speculative;
  // This test also guards the division below; a request that drafted nothing has no acceptance
  // rate to show.
  if (spec.drafted_tokens != 0) {
    line += " | " + std::string(speculative_backend_name(spec.backend)) + " accepted " +
            format_grouped(spec.accepted_tokens) + "/" + format_grouped(spec.drafted_tokens) + " (" +
            format_percent(static_cast<double>(spec.accepted_tokens) / static_cast<double>(spec.drafted_tokens)) +
            ")";
  }
  // Tests that a budget is present, not that it is above zero, so a budget of 0 still prints, as
  // "/0".
  if (o.thinking_budget) {
    line += " | thinking " + format_grouped(o.model_thinking_tokens) + "/" + format_grouped(*o.thinking_budget);
    if (o.thinking_control_tokens != 0) line += ", control " + format_grouped(o.thinking_control_tokens);
  }
  return ConsoleEvent{0, std::move(line)};
}

std::optional<ConsoleEvent> tool_markup_event(const RequestSummary& s, const GenerationOutcome& o) {
  const auto reason = static_cast<std::uint8_t>(o.tool_call_parse.error);
  // Both conditions matter: without an attempt there was no markup to report, and reason 0 means
  // the attempt had no error.
  if (!o.tool_call_parse.stats.attempted || reason == 0) return std::nullopt;
  return ConsoleEvent{1, request_tag(s.request_id) + " tool markup returned as text | " +
                             humanize_code(tool_fallback_word(reason))};
}

ConsoleEvent request_failed_event(const RequestSummary& s, const RequestFailure& f) {
  // A client that went away is worded as a cancellation, but it still passes through the same
  // detail and severity steps as other failures.
  std::string line = request_tag(s.request_id) +
                     (f.failure_class == FailureClass::ClientDisconnected ? " cancelled during " : " failed during ") +
                     std::string(request_stage_name(stage_code(f))) + " | " + std::string(endpoint_label(s.protocol));
  append_failure_detail(line, f);
  return ConsoleEvent{failure_class_severity(class_code(f)), std::move(line)};
}

ConsoleEvent request_rejected_event(const RejectedRequestSummary& s) {
  // A rejection carries an API error, not a RequestFailure. Converting it first gives it a class,
  // which then picks the verb, the severity and the detail text as for other failures.
  const RequestFailure f = make_request_failure(RequestStage::Prepare, s.error);
  // "failed" stays for classes that are neither a disconnect nor the client's input nor overload,
  // so "rejected" is kept for requests turned away.
  const char* word = "failed";
  if (f.failure_class == FailureClass::ClientDisconnected) {
    word = "cancelled";
  } else if (f.failure_class == FailureClass::ClientInput || f.failure_class == FailureClass::Overload) {
    word = "rejected";
  }
  std::string line = request_tag(s.request_id) + " " + word + " during prepare | " +
                     std::string(endpoint_label(s.protocol)) + " " + stream_word(s.stream);
  append_failure_detail(line, f);
  line += " | messages " + format_grouped(s.message_count);
  if (s.media_item_count != 0) line += " | media " + format_grouped(s.media_item_count);
  if (s.tool_count != 0) line += " | tools " + format_grouped(s.tool_count);
  return ConsoleEvent{failure_class_severity(class_code(f)), std::move(line)};
}

void log_request_started(const std::shared_ptr<spdlog::logger>& logger, const RequestSummary& summary) {
  emit_console_event(logger, request_started_event(summary));
}

void log_request_done(const std::shared_ptr<spdlog::logger>& logger, const RequestSummary& summary,
                      const GenerationOutcome& outcome) {
  emit_console_event(logger, request_done_event(summary, outcome));
  // The markup line follows the done line, so a finished request logs one line or two, and the
  // second can be matched to the first by its req# tag.
  if (auto markup = tool_markup_event(summary, outcome)) emit_console_event(logger, *markup);
}

void log_request_failed(const std::shared_ptr<spdlog::logger>& logger, const RequestSummary& summary,
                        const RequestFailure& failure) {
  emit_console_event(logger, request_failed_event(summary, failure));
}

void log_request_rejected(const std::shared_ptr<spdlog::logger>& logger, const RejectedRequestSummary& summary) {
  emit_console_event(logger, request_rejected_event(summary));
}

void log_response_failed(const std::shared_ptr<spdlog::logger>& logger, std::uint64_t request_id,
                         const RequestFailure& failure) {
  // Only the id is at hand here, so unlike the other request lines this one names no endpoint.
  std::string line =
      request_tag(request_id) + " response failed during " + std::string(request_stage_name(stage_code(failure)));
  append_failure_detail(line, failure);
  emit_console_event(logger, {failure_class_severity(class_code(failure)), std::move(line)});
}

void log_http_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view protocol,
                      const RequestFailure& failure, std::string_view request_id) {
  std::string line = "HTTP request failed during " + std::string(request_stage_name(stage_code(failure))) + " | " +
                     std::string(endpoint_label(protocol));
  // This id arrives as text, unlike the numeric ids behind req#, so it is sanitized before it
  // enters the line, and an empty one adds no field.
  if (!request_id.empty()) line += " | request " + sanitize_for_log(request_id);
  append_failure_detail(line, failure);
  emit_console_event(logger, {failure_class_severity(class_code(failure)), std::move(line)});
}

void log_startup_summary(const std::shared_ptr<spdlog::logger>& logger, const StartupSummaryInputs& in) {
  const auto& st = in.statistics;
  // The logger is dereferenced directly from here on, so it must not be null.
  logger->info("capacity | KV {} tokens, {}, {} | pages {}/{} | runtime {} | free {}", format_grouped(st.kv_capacity),
               kv_cache_short_word(st.kv_cache), st.kv_capacity_mode == 1 ? "auto" : "explicit",
               format_grouped(st.kv_capacity_page_groups), format_grouped(st.kv_capacity_max_page_groups),
               format_bytes(st.runtime_reservation_bytes), format_bytes(st.available_after_startup_bytes));
  const auto& cc = in.options.context_cache;
  // Limits that are unset print as 0 through value_or, so a 0 in this line can mean either unset
  // or zero.
  if (cc.enabled) {
    logger->info("context cache | {} active + {} cached device states | host {} states, {} KV | private {} | shared {} "
                 "| anchors {}",
                 in.options.max_concurrency, cc.device_state_slots.value_or(0), cc.host_state_slots,
                 format_bytes(cc.host_kv_capacity_bytes), cc.max_private_continuations.value_or(0),
                 cc.max_shared_prefixes.value_or(0), cc.max_long_anchors_per_continuation.value_or(0));
  } else {
    logger->info("context cache | root only");
  }
  // The media figures are read only when vision is on; otherwise their values do not matter.
  if (in.vision)
    logger->info("media | {} preprocess workers | cache {} | live {}", in.media.workers,
                 format_bytes(in.media.cache_capacity_bytes), format_bytes(in.media.live_capacity_bytes));
  // The arguments of the two debug calls are formatted before the logger checks its level, so
  // their cost is paid even when the lines are hidden. That is acceptable once at start-up, but
  // not a pattern for a per-request path.
  logger->debug("memory ledger | after weights {} | after startup {} | headroom {} | slack {} | CUDA graphs {}",
                format_bytes(st.available_after_weights_bytes), format_bytes(st.available_after_startup_bytes),
                format_bytes(st.kv_capacity_headroom_bytes), format_bytes(st.planned_slack_bytes),
                format_bytes(st.cuda_graph_allowance_bytes));
  logger->debug("context cost | transfer {} | prefill {} | hardware {} | prefill signature {}",
                context_cost_source_name(in.model.transfer_source), context_cost_source_name(in.model.prefill_source),
                sanitize_for_log(in.model.hardware_class), sanitize_for_log(in.model.context_cost_signature));
}

void log_startup_summary(const std::shared_ptr<spdlog::logger>& logger, const Engine& engine, bool vision) {
  // The braces fill StartupSummaryInputs by position, so the order must follow the struct's
  // members. The temporary lives until the call returns, which is long enough for the reference
  // taken by the other overload.
  log_startup_summary(logger, StartupSummaryInputs{engine.statistics(), engine.options(), engine.model_info(),
                                                   engine.media_cache_stats(), vision});
}

}  // namespace drelix::serve
