// What the HTTP server reports about each request to the console lines and
// the request log: the summary of an accepted request, the summary of one
// refused before generation, and the failure record of a request or of a
// transport step. Pure builders; called on the request's HTTP worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "ops/sampling_config.h"
#include "serve/api_error.h"
#include "serve/generation_request.h"
#include "serve/request_resolution.h"

namespace drelix::serve {

enum class RequestStage : std::uint8_t {
  Prepare = 0,
  Generation = 1,
  ResponseRendering = 2,
  ResponseStorage = 3,
  Transport = 4,
  Http = 5,
};

enum class FailureClass : std::uint8_t {
  ClientInput = 0,
  ClientDisconnected = 1,
  Overload = 2,
  Timeout = 3,
  Unavailable = 4,
  UpstreamError = 5,
  InternalError = 6,
};

struct RequestFailure {
  RequestStage stage = RequestStage::Prepare;
  FailureClass failure_class = FailureClass::InternalError;
  std::int32_t status = 500;
  std::string type;
  std::string code;
  std::string param;
  std::string message;
};

// What a route handler knows about a request besides the GenerationRequest.
struct RequestDescriptor {
  std::string model;
  bool stream = false;
  bool requested_output_tokens_source = false;  // true: the client named the limit
  bool preserve_thinking_semantic_change = false;
};

// The figures of a prepared request that its summary reports.
struct RequestPreparationFacts {
  bool prompt_thinking = false;                  // the prompt was rendered in thinking mode
  std::optional<std::uint32_t> thinking_budget;  // of the engine options
  ThinkingOptions thinking;
  ops::SamplingConfig sampling{};  // effective, after the model defaults
  double acquisition_seconds = 0;
  models::qwen3_5::frontend::FrontendPreparationStats preparation_statistics;
};

struct RequestSummary {
  std::uint64_t request_id = 0;
  std::string protocol;
  std::string model;
  bool stream = false;
  std::uint64_t message_count = 0;
  std::uint64_t media_item_count = 0;
  std::uint32_t requested_output_tokens = 0;
  bool requested_output_tokens_source = false;
  std::uint64_t tool_count = 0;
  ToolChoice tool_choice = ToolChoice::Auto;
  bool has_tool_history = false;
  bool enable_thinking = false;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<ReasoningEffort> requested_reasoning_effort;
  std::optional<bool> preserve_thinking;
  bool preserve_thinking_semantic_change = false;
  ops::SamplingConfig sampling{};
  double acquisition_seconds = 0;
  models::qwen3_5::frontend::FrontendPreparationStats preparation_statistics;
};

struct RejectedRequestSummary {
  std::uint64_t request_id = 0;
  std::string protocol;
  std::string model;
  bool stream = false;
  std::uint64_t message_count = 0;
  std::uint64_t media_item_count = 0;
  std::uint32_t requested_output_tokens = 0;
  bool requested_output_tokens_source = false;
  std::uint64_t tool_count = 0;
  ToolChoice tool_choice = ToolChoice::Auto;
  bool has_tool_history = false;
  std::optional<ReasoningEffort> requested_reasoning_effort;  // the request's own member
  ApiError error;
};

// Classifies the error (first matching rule: disconnect, overload, timeout,
// unavailable, upstream, internal, client input) and copies its fields.
RequestFailure make_request_failure(RequestStage stage, const ApiError& error);
// Stage generation, moved to transport when the client disconnected.
RequestFailure generation_failure(const ApiError& error);
RequestFailure client_disconnected_failure(RequestStage stage);
RequestFailure internal_failure(RequestStage stage, std::string message);

RequestSummary make_request_summary(std::uint64_t request_id, std::string protocol,
                                    const GenerationRequest& request, const RequestDescriptor& descriptor,
                                    const RequestPreparationFacts& prepared);
RejectedRequestSummary make_rejected_request_summary(std::uint64_t request_id, std::string protocol,
                                                     const GenerationRequest& request,
                                                     const RequestDescriptor& descriptor, ApiError error);

}  // namespace drelix::serve
