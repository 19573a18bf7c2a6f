#include "serve/request_records.h"

#include <utility>

namespace drelix::serve {
namespace {

FailureClass classify(const ApiError& e) {
  if (e.status == 499 || e.code == "client_disconnected") return FailureClass::ClientDisconnected;
  if (e.status == 429 || e.status == 529) return FailureClass::Overload;
  if (e.code == "request_queue_timeout" || e.code == "media_fetch_timeout" || e.status == 504) {
    return FailureClass::Timeout;
  }
  if (e.code == "service_unavailable" || e.status == 503) return FailureClass::Unavailable;
  if (e.code == "media_fetch_failed" || e.status == 502) return FailureClass::UpstreamError;
  if (e.status < 400 || e.status > 499) return FailureClass::InternalError;
  return FailureClass::ClientInput;
}

template <typename Summary>
void fill_request_fields(Summary& s, std::uint64_t request_id, std::string protocol,
                         const GenerationRequest& request, const RequestDescriptor& descriptor) {
  s.request_id = request_id;
  s.protocol = std::move(protocol);
  s.model = descriptor.model;
  s.stream = descriptor.stream;
  s.message_count = request.messages.size();
  s.media_item_count = count_media_parts(request);
  s.requested_output_tokens = request.max_output_tokens;
  s.requested_output_tokens_source = descriptor.requested_output_tokens_source;
  s.tool_count = request.tools.size();
  s.tool_choice = request.tool_choice;
  s.has_tool_history = has_tool_history(request);
}

}  // namespace

RequestFailure make_request_failure(RequestStage stage, const ApiError& error) {
  return {stage, classify(error), error.status, error.type, error.code, error.param, error.message};
}

RequestFailure generation_failure(const ApiError& error) {
  RequestFailure failure = make_request_failure(RequestStage::Generation, error);
  if (failure.failure_class == FailureClass::ClientDisconnected) failure.stage = RequestStage::Transport;
  return failure;
}

RequestFailure client_disconnected_failure(RequestStage stage) {
  return {stage,
          FailureClass::ClientDisconnected,
          499,
          "request_cancelled",
          "client_disconnected",
          "",
          "client disconnected"};
}

RequestFailure internal_failure(RequestStage stage, std::string message) {
  return {stage, FailureClass::InternalError, 500, "internal_error", "", "", std::move(message)};
}

RequestSummary make_request_summary(std::uint64_t request_id, std::string protocol,
                                    const GenerationRequest& request, const RequestDescriptor& descriptor,
                                    const RequestPreparationFacts& prepared) {
  RequestSummary s;
  fill_request_fields(s, request_id, std::move(protocol), request, descriptor);
  s.enable_thinking = prepared.prompt_thinking;
  s.thinking_budget = prepared.thinking_budget;
  s.requested_reasoning_effort = prepared.thinking.reasoning_effort;
  s.preserve_thinking = prepared.thinking.preserve_thinking;
  s.sampling = prepared.sampling;
  s.acquisition_seconds = prepared.acquisition_seconds;
  s.preparation_statistics = prepared.preparation_statistics;
  s.preserve_thinking_semantic_change = descriptor.preserve_thinking_semantic_change;
  return s;
}

RejectedRequestSummary make_rejected_request_summary(std::uint64_t request_id, std::string protocol,
                                                     const GenerationRequest& request,
                                                     const RequestDescriptor& descriptor, ApiError error) {
  RejectedRequestSummary s;
  fill_request_fields(s, request_id, std::move(protocol), request, descriptor);
  s.requested_reasoning_effort = request.reasoning_effort;
  s.error = std::move(error);
  return s;
}

}  // namespace drelix::serve
