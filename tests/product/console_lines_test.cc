/*
 * Pins the wording and level of the server's console lines. The code-to-word lookups are checked
 * directly, and the log functions write through Captured, whose collected text is compared as a
 * whole.
 */
#include "product/console_lines.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

namespace drelix::serve {
namespace {

// A logger that writes "<level>|<message>" lines into a string.
struct Captured {
  // The sink keeps a reference to this stream, so it is declared before the logger and destroyed
  // after it.
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  Captured() {
    logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    logger->set_pattern("%l|%v");
    // spdlog loggers start at info, which would hide debug lines such as "warming up".
    logger->set_level(spdlog::level::trace);
  }
};

TEST(ConsoleLines, WordTablesAndTheirFallbacks) {
  EXPECT_EQ(request_stage_name(2), "response rendering");
  EXPECT_EQ(request_stage_name(6), "unknown");
  EXPECT_EQ(endpoint_label("anthropic_count_tokens"), "anthropic-count-tokens");
  // The shortened protocol name has no label of its own and falls back to "http".
  EXPECT_EQ(endpoint_label("openai_chat"), "http");
  EXPECT_EQ(context_cost_source_name(3), "unknown");
  EXPECT_EQ(speculative_backend_name(3), "dflash2");
  EXPECT_EQ(failure_class_word(6), "internal error");
  EXPECT_EQ(failure_class_word(7), "unknown");
  EXPECT_EQ(failure_class_severity(1), 0);
  EXPECT_EQ(failure_class_severity(5), 1);
  EXPECT_EQ(failure_class_severity(9), 2);
  EXPECT_EQ(finish_reason_word(6), "unknown");
  EXPECT_EQ(prefix_reuse_word(0), "");
  EXPECT_EQ(reasoning_effort_word(7), "");
  EXPECT_EQ(tool_fallback_word(9), "malformed_structure");
  EXPECT_EQ(kv_cache_short_word(4), "k8v4");
  EXPECT_EQ(humanize_code("client_disconnected"), "client disconnected");
}

TEST(ConsoleLines, ServerLines) {
  Captured c;
  log_bind_failure(c.logger, "0.0.0.0", 8080);
  // The newline in the host is written as a space, as is the carriage return in the model name
  // below, so one event stays one line.
  log_listen_failure(c.logger, "h\nx", 1);
  log_listening(c.logger, "127.0.0.1", 8080, "qwen\r3.5", true);
  log_listening(c.logger, "::1", 9, "m", false);
  log_server_stopped(c.logger);
  // Braces in the detail text must come out unchanged, so it cannot be used as a format string.
  log_server_failure(c.logger, false, "bad {} thing");
  log_warming_up(c.logger);
  // 0.2 s is logged at debug and 0.25 s at info, so the switch lies between them.
  log_warmup_complete(c.logger, 0.2);
  log_warmup_complete(c.logger, 0.25);
  log_warmup_failed(c.logger, 1.5, "oops");
  emit_console_event(c.logger, {1, "{} literal"});
  // Severity 3 produces no output at all, whereas severity 1 becomes a warning.
  emit_console_event(c.logger, {3, "dropped"});
  EXPECT_EQ(c.out.str(),
            "error|cannot bind 0.0.0.0:8080\n"
            "error|server listen failed | h x:1\n"
            "info|listening on http://127.0.0.1:8080 | model qwen 3.5 | auth bearer\n"
            "info|listening on http://::1:9 | model m | auth disabled\n"
            "info|server stopped\n"
            "critical|server failed during startup | bad {} thing\n"
            "debug|warming up\n"
            "debug|warmup complete | 200 ms\n"
            "info|warmup complete | 250 ms\n"
            "critical|warmup failed | 1.5s | oops\n"
            "warning|{} literal\n");
}

}  // namespace
}  // namespace drelix::serve
