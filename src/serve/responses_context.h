// Previous-response context of a Responses request: joins the stored
// conversation that `previous_response_id` names with this turn's input,
// checks the joined history (a user query exists; every function-call
// output answers a call of the assistant turn right before it, outputs
// reordered into call order), puts the request's instructions first and
// chooses the engine session key and cache hints. Runs on the request's
// HTTP worker; the only shared state is the store behind its own lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serve/response_store.h"
#include "serve/responses_request.h"

namespace drelix::serve {

struct ResolvedResponsesRequest {
  GenerationRequest request;        // messages: instructions, then the history
  ContextNodePtr previous_context;  // chain of the previous response, if any
  std::optional<std::string> session_key;
  ContextCacheHints cache_hints;
  bool preserve_thinking_changed = false;
};

// `session_key_candidate`: the id the new response will get (POST
// /v1/responses); none when counting tokens. One `find` on the store.
ResolvedResponsesRequest resolve_response_context(const OpenAIResponsesRequest& parsed,
                                                  ResponseStoreInterface& store,
                                                  const std::optional<std::string>& session_key_candidate,
                                                  bool store_result);

// Copies of every message of the chain, root first.
std::vector<RequestMessage> collect_context_messages(const ContextNodePtr& node);

// The history with each assistant call group's outputs in call order, or a
// 400 "invalid_tool_history".
std::vector<RequestMessage> check_function_call_pairing(std::vector<RequestMessage> history);

RequestMessage make_instructions_message(std::string text);

[[noreturn]] void throw_invalid_input_value(const std::string& message);
[[noreturn]] void throw_invalid_tool_history(const std::string& message);
[[noreturn]] void throw_previous_response_not_found(const std::string& id);

}  // namespace drelix::serve
