// The OpenAI Responses "response" object of one finished generation (the
// non-streamed body, the terminal stream event's object and the stored body),
// its output items, the assistant turn that the conversation chain records,
// the in-progress snapshot and the input_tokens body. Every object is built
// key-sorted. Pure apart from the clock (completed_at) and random item ids;
// the request's HTTP worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/generation_outcome.h"
#include "serve/responses_request.h"

namespace drelix::serve {

struct ResponseSamplingEcho {
  float temperature = 0;
  float top_p = 0;
  std::int32_t cached_tokens_floor = 0;
};

// Ids (and layout) of items that a stream already announced; empty entries
// are made fresh.
struct ResponseItemIds {
  std::string reasoning_item_id;
  std::string message_item_id;
  std::vector<std::string> function_call_item_ids;
  std::vector<std::string> call_ids;
  // The stream opened the message item before the reasoning item, so the
  // final output lists them in that order.
  bool reasoning_after_message = false;
  // The reasoning text the stream closed its reasoning item with, when it
  // differs from the outcome's (reasoning that arrived after the item was
  // done is not sent, and not shown).
  std::optional<std::string> streamed_reasoning;
};

struct RenderedResponse {
  SortedJson body;
  std::vector<SortedJson> output;
  std::vector<RequestMessage> messages;  // zero or one assistant message
};

RenderedResponse render_response(const std::string& response_id, std::int64_t created_at,
                                 const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling,
                                 const GenerationOutcome& outcome);

RenderedResponse render_response_body(const std::string& response_id, std::int64_t created_at,
                                      const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling,
                                      const GenerationOutcome& outcome, ResponseItemIds ids);

// The 21 settings members every response object carries.
SortedJson render_response_envelope(const std::string& response_id, std::int64_t created_at,
                                    const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling);

SortedJson render_in_progress_response(const std::string& response_id, std::int64_t created_at,
                                       const OpenAIResponsesRequest& request, ResponseSamplingEcho sampling);

// "completed", "incomplete", "cancelled" or "failed".
std::string_view response_status_name(FinishReason reason) noexcept;

bool has_message_item(const GenerationOutcome& outcome, std::string_view status) noexcept;

// Adds the declared "name" (and "namespace") of the called engine tool name.
void set_function_call_name(SortedJson& object, const OpenAIResponsesRequest& request,
                            const std::string& called_name);

// {"input_tokens":N,"object":"response.input_tokens"}.
std::string render_input_tokens(std::int32_t count);

}  // namespace drelix::serve
