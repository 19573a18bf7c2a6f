// The server's console event lines: fixed one-line texts written through the
// shared logger. Free functions; they keep no state and only read what they
// are given. Request lines come from HTTP worker threads, throughput from the
// statistics thread, the rest from the main thread; the sink keeps lines whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace drelix::serve {

struct ConsoleEvent {
  std::uint8_t severity = 0;  // 0 info, 1 warning, 2 error
  std::string message;
};

// Writes the message verbatim (never as a format pattern) at the level of its
// severity; any other severity writes nothing.
void emit_console_event(const std::shared_ptr<spdlog::logger>& logger, const ConsoleEvent& event);

// Word tables shared by the console lines and the request log.
std::string_view request_stage_name(std::uint8_t stage);
std::string_view endpoint_label(std::string_view protocol);
std::string_view context_cost_source_name(std::uint8_t source);
std::string_view speculative_backend_name(std::uint8_t backend);
std::string_view failure_class_word(std::uint8_t failure_class);
// 0 info, 1 warning, 2 error.
std::uint8_t failure_class_severity(std::uint8_t failure_class);
std::string_view finish_reason_word(std::uint8_t reason);
std::string_view prefix_reuse_word(std::uint8_t path);  // "" for the root path
std::string_view reasoning_effort_word(std::uint8_t effort);  // "" when unknown
std::string_view tool_fallback_word(std::uint8_t reason);
std::string_view kv_cache_short_word(std::uint8_t kv_dtype);
// Every '_' becomes a blank.
std::string humanize_code(std::string_view code);

void log_bind_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view host, int port);
void log_listen_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view host, int port);
void log_listening(const std::shared_ptr<spdlog::logger>& logger, std::string_view host, int port,
                   std::string_view public_model_id, bool api_key_configured);
void log_server_stopped(const std::shared_ptr<spdlog::logger>& logger);
void log_server_failure(const std::shared_ptr<spdlog::logger>& logger, bool serving, std::string_view message);
void log_warming_up(const std::shared_ptr<spdlog::logger>& logger);
void log_warmup_complete(const std::shared_ptr<spdlog::logger>& logger, double seconds);
void log_warmup_failed(const std::shared_ptr<spdlog::logger>& logger, double seconds, std::string_view message);

}  // namespace drelix::serve
