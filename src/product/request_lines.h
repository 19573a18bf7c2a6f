// Console lines of a request's life (started, done, tool markup, failed,
// rejected, response failed, HTTP failure) and the server's start-up summary.
// Builders return ConsoleEvents; log_* functions write them. No state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/qwen3_5/frontend/media_cache_stats.h"
#include "product/console_lines.h"
#include "runtime/engine/engine_options.h"
#include "runtime/engine/public/statistics.h"
#include "serve/generation_outcome.h"
#include "serve/request_records.h"

namespace drelix {
class Engine;
}

namespace drelix::serve {

// " | HTTP <status>" when the status is not 0, then " | " and the humanized
// error code, or the class word when there is no code.
void append_failure_detail(std::string& line, const RequestFailure& failure);

ConsoleEvent request_started_event(const RequestSummary& summary);
ConsoleEvent request_done_event(const RequestSummary& summary, const GenerationOutcome& outcome);
std::optional<ConsoleEvent> tool_markup_event(const RequestSummary& summary, const GenerationOutcome& outcome);
ConsoleEvent request_failed_event(const RequestSummary& summary, const RequestFailure& failure);
ConsoleEvent request_rejected_event(const RejectedRequestSummary& summary);

void log_request_started(const std::shared_ptr<spdlog::logger>& logger, const RequestSummary& summary);
void log_request_done(const std::shared_ptr<spdlog::logger>& logger, const RequestSummary& summary,
                      const GenerationOutcome& outcome);
void log_request_failed(const std::shared_ptr<spdlog::logger>& logger, const RequestSummary& summary,
                        const RequestFailure& failure);
void log_request_rejected(const std::shared_ptr<spdlog::logger>& logger, const RejectedRequestSummary& summary);
void log_response_failed(const std::shared_ptr<spdlog::logger>& logger, std::uint64_t request_id,
                         const RequestFailure& failure);
void log_http_failure(const std::shared_ptr<spdlog::logger>& logger, std::string_view protocol,
                      const RequestFailure& failure, std::string_view request_id);

// What the start-up summary reads of the engine the server runs.
struct StartupSummaryInputs {
  EngineStatistics statistics;
  EngineOptions options;  // as normalised by the engine
  ModelInfo model;
  models::qwen3_5::frontend::MediaCacheStats media;
  bool vision = false;
};
void log_startup_summary(const std::shared_ptr<spdlog::logger>& logger, const StartupSummaryInputs& inputs);
void log_startup_summary(const std::shared_ptr<spdlog::logger>& logger, const Engine& engine, bool vision);

}  // namespace drelix::serve
