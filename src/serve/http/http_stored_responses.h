// Stored-response support of the Responses endpoints: keeping a finished
// response, the query checks of retrieval and of the input-item listing, the
// listing itself, and the error adapters of the Responses handlers. Called on
// HTTP worker threads; state lives only in the response store.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/api_error.h"
#include "serve/generation_request.h"
#include "serve/json_text.h"
#include "serve/response_store.h"

namespace drelix::serve {

// What a POST /v1/responses handler collects for storing its response.
struct ResponseStoreContext {
  std::vector<RequestMessage> input_messages;  // this turn's input only
  std::vector<SortedJson> input_items;         // canonical input Items, each with a string id
  ContextNodePtr previous_context;             // empty for a new conversation
  std::string session_key;                     // empty when none applies
  bool store = true;
};

// Stores the finished response unless `context.store` is false; throws what
// the store's put throws, std::logic_error without a session key.
void store_response(ResponseStoreInterface& store, ResponseStoreContext context, std::string response_id,
                    const SortedJson& rendered_response, std::vector<RequestMessage> output_messages,
                    std::optional<bool> preserve_thinking);

// The first capture group of the matched route, "" without one.
std::string path_parameter(const httplib::Request& request);

// 404 "response '<id>' not found", param "response_id".
ApiError response_not_found(const std::string& id);

// Query readers; each refusal is a 400 ApiException.
void reject_unknown_query_parameters(const httplib::Request& request,
                                     std::initializer_list<std::string_view> allowed);
std::int32_t query_limit(const httplib::Request& request);
bool query_bool(const httplib::Request& request, const std::string& name, bool default_value);
[[noreturn]] void throw_invalid_request_copy(const std::string& message, const std::string& param,
                                             const std::string& code);

// The query checks of GET /v1/responses/{id}.
void check_retrieve_query(const httplib::Request& request);
// The page of GET /v1/responses/{id}/input_items for `stored`.
SortedJson list_input_items(const httplib::Request& request, const StoredOpenAIResponse& stored);

// 500 "server_error" with the exception's message.
ApiError make_server_error(const std::exception& error);
// The same error with the params of shared checks renamed to the Responses
// members ("messages" -> "input", "reasoning_effort" -> "reasoning.effort").
ApiException to_responses_error(ApiError error);

}  // namespace drelix::serve
