// Request-log records of one request: the request descriptor and the
// request_start, request_error, request_rejected and request_done records.
// Pure builders; the RequestLog hooks call them on HTTP worker threads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "serve/generation_outcome.h"
#include "serve/request_records.h"

namespace drelix::serve {

nlohmann::json sampling_config_json(const ops::SamplingConfig& sampling);
nlohmann::json request_descriptor_json(const RequestSummary& summary);
nlohmann::json rejected_descriptor_json(const RejectedRequestSummary& summary);
nlohmann::json api_error_json(const ApiError& error);

nlohmann::json build_request_start_record(const std::string& id, std::uint64_t timestamp_ms,
                                          const RequestSummary& summary);
nlohmann::json build_request_error_record(const std::string& id, std::uint64_t timestamp_ms,
                                          const RequestSummary& summary, const std::string& message);
nlohmann::json build_request_rejected_record(const std::string& id, std::uint64_t timestamp_ms,
                                             const RejectedRequestSummary& summary);
nlohmann::json build_request_done_record(const std::string& id, std::uint64_t timestamp_ms,
                                         const RequestSummary& summary, const GenerationOutcome& outcome);

}  // namespace drelix::serve
