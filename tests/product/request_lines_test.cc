/*
 * Pins the one-line messages for a request's start, end, failure and rejection, and for the
 * startup summary. Event functions turn a summary plus an outcome or failure into a message and a
 * severity, while log functions write straight to a logger. Optional segments appear only when
 * their values call for them, so the tests change a few fields and compare the whole line again.
 */
#include "product/request_lines.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

namespace drelix::serve {
namespace {

// Base request for the tests below. Thinking, media and tools keep their defaults, so their
// segments are absent or read "off" until a test sets them.
RequestSummary chat_summary() {
  RequestSummary s;
  s.request_id = 7;
  s.protocol = "openai_chat_completions";
  s.stream = true;
  s.message_count = 1;
  s.requested_output_tokens = 8192;
  return s;
}

TEST(RequestLines, Started) {
  RequestSummary s = chat_summary();
  EXPECT_EQ(request_started_event(s).message,
            "req#7 started | openai-chat stream | 1 message | max output 8,192 | thinking off");
  s.stream = false;
  s.protocol = "anthropic_messages";
  s.message_count = 3;
  // Thinking is on but no effort was requested, which prints as "template default" with the budget
  // after it.
  s.enable_thinking = true;
  s.thinking_budget = 2048;
  s.media_item_count = 2;
  s.preparation_statistics.total = 0.0512;
  s.tool_count = 4;
  s.preserve_thinking = true;
  EXPECT_EQ(request_started_event(s).message,
            "req#7 started | anthropic non-stream | 3 messages | max output 8,192 | thinking template default, "
            "budget 2,048 | media 2, prepared 51.2 ms | tools 4 | preserve thinking");
  // An explicit effort replaces "template default"; value 4 prints as "high". Clearing the budget
  // and zeroing the counts must remove their segments entirely.
  s.requested_reasoning_effort = ReasoningEffort{4};
  s.thinking_budget.reset();
  s.media_item_count = 0;
  s.tool_count = 0;
  s.preserve_thinking = false;
  EXPECT_EQ(request_started_event(s).message,
            "req#7 started | anthropic non-stream | 3 messages | max output 8,192 | thinking high");
}

TEST(RequestLines, DoneAndToolMarkup) {
  GenerationOutcome o;
  o.finish_reason = FinishReason::StopToken;
  o.prompt_tokens = 512;
  // The cache share is taken from the prompt: 384 / 512 = 75.0%.
  o.reused_prompt_tokens = 384;
  o.prefix_reuse_path = 1;
  // With one output token the decode rate is 0.0 tok/s, not 1 / 0.5 = 2.0, so the first token does
  // not count as decoded.
  o.completion_tokens = 1;
  o.timings.ttft = 0.25;
  o.timings.total = 1.5;
  o.timings.decode = 0.5;
  // A wait of 9 ms is left out of the line, while the 11 ms set further down is shown.
  o.engine_timing.queue_wait_seconds = 0.009;
  EXPECT_EQ(request_done_event(chat_summary(), o).message,
            "req#7 done | openai-chat | stop token | prompt 512 | output 1 | cache 384 (75.0%, private endpoint) | "
            "TTFT 250 ms | total 1.5s | decode 0.0 tok/s");
  // Path 0 has an empty word, so only the percentage stays in the brackets.
  o.prefix_reuse_path = 0;
  o.engine_timing.queue_wait_seconds = 0.011;
  // The prefill rate counts only tokens that were not reused: (512 - 384) / 0.128 = 1000 per
  // second.
  o.timings.prefill = 0.128;
  // Without decode time there is no rate to compute, and the segment disappears.
  o.timings.decode = 0;
  o.speculative.backend = 1;
  o.speculative.drafted_tokens = 40;
  o.speculative.accepted_tokens = 30;
  o.thinking_budget = 100;
  o.model_thinking_tokens = 100;
  o.thinking_control_tokens = 3;
  // The finish reason is still StopToken, but a tool call takes its place in the line.
  o.tool_calls.push_back({"f", "{}"});
  EXPECT_EQ(request_done_event(chat_summary(), o).message,
            "req#7 done | openai-chat | tool calls 1 | prompt 512 | output 1 | cache 384 (75.0%) | TTFT 250 ms | "
            "total 1.5s | queue 11.0 ms | prefill 1.00k tok/s | mtp accepted 30/40 (75.0%) | thinking 100/100, "
            "control 3");
  // No event exists while the parse statistics are untouched; an attempt that ended in an error
  // gives a warning.
  EXPECT_FALSE(tool_markup_event(chat_summary(), o));
  o.tool_call_parse.stats.attempted = true;
  o.tool_call_parse.error = models::qwen3_5::frontend::ToolCallDecodeError::DuplicateParameter;
  const auto markup = tool_markup_event(chat_summary(), o);
  ASSERT_TRUE(markup);
  EXPECT_EQ(markup->severity, 1);
  EXPECT_EQ(markup->message, "req#7 tool markup returned as text | duplicate parameter");
}

TEST(RequestLines, FailuresAndRejections) {
  RequestSummary s = chat_summary();
  s.protocol = "anthropic_messages";
  // A client disconnect reads as "cancelled" with severity 0 instead of "failed", and the code's
  // underscore becomes a blank.
  RequestFailure disconnected{RequestStage::Transport, FailureClass::ClientDisconnected, 499, "", "client_disconnected",
                              "", ""};
  const auto cancelled = request_failed_event(s, disconnected);
  EXPECT_EQ(cancelled.message, "req#7 cancelled during transport | anthropic | HTTP 499 | client disconnected");
  EXPECT_EQ(cancelled.severity, 0);
  // Status 0 drops the HTTP segment. With message and code both empty, the failure class supplies
  // the text.
  RequestFailure bare{RequestStage::Generation, FailureClass::InternalError, 0, "", "", "", ""};
  EXPECT_EQ(request_failed_event(s, bare).message, "req#7 failed during generation | anthropic | internal error");
  EXPECT_EQ(request_failed_event(s, bare).severity, 2);

  RejectedRequestSummary r;
  r.request_id = 3;
  r.protocol = "openai_responses";
  r.message_count = 2;
  r.tool_count = 1;
  // Status 429 gives a warning worded "rejected", while the 500 below gives severity 2 and
  // "failed".
  r.error = ApiError{429, "rate_limit_error", "queue full", "", "queue_full"};
  const auto overload = request_rejected_event(r);
  EXPECT_EQ(overload.message,
            "req#3 rejected during prepare | openai-responses non-stream | HTTP 429 | queue full | messages 2 | tools 1");
  EXPECT_EQ(overload.severity, 1);
  r.error = ApiError{500, "server_error", "boom", "", ""};
  EXPECT_EQ(request_rejected_event(r).severity, 2);
  EXPECT_EQ(request_rejected_event(r).message.rfind("req#3 failed during prepare", 0), 0u);
}

TEST(RequestLines, ResponseAndHttpFailuresAndStartupSummary) {
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  logger->set_pattern("%l|%v");
  logger->set_level(spdlog::level::trace);
  RequestFailure f{RequestStage::Http, FailureClass::ClientInput, 400, "", "", "", ""};
  log_http_failure(logger, "openai_chat_completions", f, "");
  // An unknown protocol is labelled "http", and the newline in the request id becomes a blank. The
  // call before this one has an empty id and so no id segment.
  log_http_failure(logger, "x", f, "id\n1");
  log_response_failed(logger, 9, RequestFailure{RequestStage::Transport, FailureClass::ClientDisconnected, 0, "", "",
                                                "", ""});
  // Only a few inputs are set. The others print as zero sizes, default words or, for hardware and
  // prefill signature, as empty text, which explains the double blank in the expected line.
  StartupSummaryInputs in;
  in.statistics.kv_capacity = 8192;
  in.statistics.kv_capacity_page_groups = 128;
  in.statistics.kv_capacity_max_page_groups = 256;
  in.statistics.runtime_reservation_bytes = 1 << 20;
  // With the cache disabled its line shrinks to "root only".
  in.options.context_cache.enabled = false;
  log_startup_summary(logger, in);
  EXPECT_EQ(out.str(),
            "info|HTTP request failed during http | openai-chat | HTTP 400 | client input\n"
            "info|HTTP request failed during http | http | request id 1 | HTTP 400 | client input\n"
            "info|req#9 response failed during transport | client disconnected\n"
            "info|capacity | KV 8,192 tokens, bf16, explicit | pages 128/256 | runtime 1.00 MiB | free 0 B\n"
            "info|context cache | root only\n"
            "debug|memory ledger | after weights 0 B | after startup 0 B | headroom 0 B | slack 0 B | CUDA graphs 0 B\n"
            "debug|context cost | transfer generic-default | prefill generic-default | hardware  | prefill signature \n");
}

}  // namespace
}  // namespace drelix::serve
