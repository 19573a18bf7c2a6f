/*
 * Turns numeric codes and server events into words and one-line log records. The functions that
 * take a code look it up by position in a constant table through word_or, so code values and table
 * order must change together; a code past the end gets a fallback word. The log_ functions each
 * write one record at a level fixed by the event, and pass host, model and message text through
 * sanitize_for_log first, so that a line feed in them cannot split the line.
 */
#include "product/console_lines.h"

#include <array>
#include <spdlog/logger.h>

#include "models/qwen3_5/frontend/prompt_input.h"
#include "product/log_format.h"

namespace drelix::serve {
namespace {

using product::format_duration;
using product::sanitize_for_log;

// N is deduced from the table, so a longer table widens the accepted range by itself. The returned
// view points at the table's text, not at a copy.
template <std::size_t N>
std::string_view word_or(const std::array<std::string_view, N>& words, std::size_t index, std::string_view other) {
  return index < N ? words[index] : other;
}

}  // namespace

// The message goes out as it stands, without the sanitize_for_log step that the log_ functions
// below apply to their text.
void emit_console_event(const std::shared_ptr<spdlog::logger>& logger, const ConsoleEvent& event) {
  switch (event.severity) {
    case 0: logger->info("{}", event.message); break;
    case 1: logger->warn("{}", event.message); break;
    case 2: logger->error("{}", event.message); break;
    default: break;
  }
}

// The stage is the index: 3 gives "response storage", 6 is past the end and gives "unknown".
std::string_view request_stage_name(std::uint8_t stage) {
  static constexpr std::array<std::string_view, 6> kWords = {"prepare",           "generation", "response rendering",
                                                             "response storage", "transport",  "http"};
  return word_or(kWords, stage, "unknown");
}

// Compares whole strings, so "openai_responses" does not catch "openai_responses_input_tokens" and
// the order of the pairs does not matter. A protocol without an entry is labelled "http".
std::string_view endpoint_label(std::string_view protocol) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"openai_chat_completions", "openai-chat"},
      {"openai_responses", "openai-responses"},
      {"anthropic_messages", "anthropic"},
      {"openai_responses_input_tokens", "openai-input-tokens"},
      {"anthropic_count_tokens", "anthropic-count-tokens"}};
  for (const auto& [name, label] : kLabels)
    if (name == protocol) return label;
  return "http";
}

std::string_view context_cost_source_name(std::uint8_t source) {
  static constexpr std::array<std::string_view, 3> kWords = {"generic-default", "compiled-default", "external"};
  return word_or(kWords, source, "unknown");
}

std::string_view speculative_backend_name(std::uint8_t backend) {
  static constexpr std::array<std::string_view, 4> kWords = {"none", "mtp", "dflash", "dflash2"};
  return word_or(kWords, backend, "unknown");
}

std::string_view failure_class_word(std::uint8_t failure_class) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "client input", "client disconnected", "overload", "timeout", "unavailable", "upstream error", "internal error"};
  return word_or(kWords, failure_class, "unknown");
}

// The limits follow the word order in failure_class_word: 0 and 1 (client input, client
// disconnected) are info, 2 to 5 (overload to upstream error) are warnings, 6 and unlisted classes
// are errors. A class inserted into that table shifts these limits too. The result uses the same
// scale as ConsoleEvent::severity.
std::uint8_t failure_class_severity(std::uint8_t failure_class) {
  if (failure_class <= 1) return 0;
  if (failure_class <= 5) return 1;
  return 2;
}

std::string_view finish_reason_word(std::uint8_t reason) {
  static constexpr std::array<std::string_view, 6> kWords = {"none",       "output limit", "context capacity",
                                                             "stop token", "stop string",  "cancelled"};
  return word_or(kWords, reason, "unknown");
}

// Code 0 has an empty word of its own, which differs from the "unknown" of a code above 5.
std::string_view prefix_reuse_word(std::uint8_t path) {
  static constexpr std::array<std::string_view, 6> kWords = {"",            "private endpoint", "turn closure",
                                                             "response replay", "long anchor",  "shared prefix"};
  return word_or(kWords, path, "unknown");
}

// The accepted range is the size of the shared word table; a code beyond it yields an empty view
// instead of "unknown".
std::string_view reasoning_effort_word(std::uint8_t effort) {
  return word_or(kReasoningEffortWords, effort, "");
}

// An unlisted code gets the word of code 1, so it still reads as a fallback and never as "none".
// The words keep their underscores; humanize_code turns "invalid_tool_name" into "invalid tool
// name".
std::string_view tool_fallback_word(std::uint8_t reason) {
  static constexpr std::array<std::string_view, 6> kWords = {"none",           "malformed_structure",
                                                             "duplicate_parameter", "invalid_tool_name",
                                                             "undeclared_tool", "trailing_content"};
  return word_or(kWords, reason, "malformed_structure");
}

std::string_view kv_cache_short_word(std::uint8_t kv_dtype) {
  static constexpr std::array<std::string_view, 5> kWords = {"bf16", "int8", "fp8", "nvfp4", "k8v4"};
  return word_or(kWords, kv_dtype, "unknown");
}

// Changes a copy byte for byte, so the length stays the same and the caller's text is untouched.
std::string humanize_code(std::string_view code) {
  std::string out(code);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

void log_bind_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view host, int port) {
  logger->error("cannot bind {}:{}", sanitize_for_log(host), port);
}

void log_listen_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view host, int port) {
  logger->error("server listen failed | {}:{}", sanitize_for_log(host), port);
}

// Takes just a flag for the key, so the key itself cannot reach the log.
void log_listening(const std::shared_ptr<spdlog::logger>& logger, std::string_view host, int port,
                   std::string_view public_model_id, bool api_key_configured) {
  logger->info("listening on http://{}:{} | model {} | auth {}", sanitize_for_log(host), port,
               sanitize_for_log(public_model_id), api_key_configured ? "bearer" : "disabled");
}

void log_server_stopped(const std::shared_ptr<spdlog::logger>& logger) { logger->info("server stopped"); }

void log_server_failure(const std::shared_ptr<spdlog::logger>& logger, bool serving, std::string_view message) {
  logger->critical("server failed during {} | {}", serving ? "serving" : "startup", sanitize_for_log(message));
}

void log_warming_up(const std::shared_ptr<spdlog::logger>& logger) { logger->debug("warming up"); }

void log_warmup_complete(const std::shared_ptr<spdlog::logger>& logger, double seconds) {
  // A quarter of a second or more is shown at info: 0.25 prints "250 ms". Shorter warmups go to
  // debug, and so does NaN, which fails the comparison and prints "n/a".
  if (seconds >= 0.25) {
    logger->info("warmup complete | {}", format_duration(seconds));
  } else {
    logger->debug("warmup complete | {}", format_duration(seconds));
  }
}

void log_warmup_failed(const std::shared_ptr<spdlog::logger>& logger, double seconds, std::string_view message) {
  logger->critical("warmup failed | {} | {}", format_duration(seconds), sanitize_for_log(message));
}

}  // namespace drelix::serve
