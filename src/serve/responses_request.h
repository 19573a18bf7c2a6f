// The OpenAI Responses request parser: the body of POST /v1/responses (and
// the narrower body of POST /v1/responses/input_tokens) to one
// OpenAIResponsesRequest. Key allow-lists, a fixed check order and the first
// refusal thrown as a 400 ApiException; members whose feature the server
// lacks are refused, never ignored. The input Items, the tools and the
// previous-response join live in the other responses_* files. Pure; any HTTP
// worker thread (the key sets are immutable function statics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

// A function as the client names it; flattened into one engine tool name.
struct FunctionIdentity {
  std::string name;
  std::optional<std::string> namespace_name;
  bool operator==(const FunctionIdentity&) const = default;
};

// Flattened engine tool name -> the identity it stands for.
using FunctionIdentityRegistry = std::unordered_map<std::string, FunctionIdentity>;

struct OpenAIResponsesRequest {
  std::string model;
  GenerationRequest request;  // its messages stay empty until the context join
  std::vector<RequestMessage> input_messages;
  std::vector<SortedJson> input_items;  // canonical Items, for the store
  std::optional<std::string> instructions;
  std::optional<std::string> previous_response_id;
  SortedJson metadata = SortedJson::object();
  SortedJson tools_echo = SortedJson::array();
  SortedJson tool_choice_echo = "auto";
  FunctionIdentityRegistry function_identities;
  std::optional<std::int32_t> max_output_tokens;  // as the client gave it
  std::optional<std::int32_t> max_tool_calls;
  bool parallel_tool_calls = true;
  bool store = true;
  bool stream = false;
};

using KeySet = std::unordered_set<std::string_view>;

// POST /v1/responses.
OpenAIResponsesRequest parse_responses_request(const Json& body, std::uint32_t default_max_tokens);
// POST /v1/responses/input_tokens: the Responses-only members keep defaults.
OpenAIResponsesRequest parse_responses_input_tokens_request(const Json& body,
                                                            std::uint32_t default_max_tokens);
// The members both endpoints share: model, input, instructions,
// previous_response_id, tools, tool_choice, parallel_tool_calls, reasoning,
// text, truncation, preserve_thinking and chat_template_kwargs.
OpenAIResponsesRequest parse_responses_core(const Json& body, std::uint32_t default_max_tokens);

// Refuses the first member (in object order) whose key is not in `allowed`
// and whose value is not null: "unsupported <param> member: <key>", code
// "parameter_not_supported". The caller has checked that `object` is one.
void reject_unsupported_members(const Json& object, const KeySet& allowed, const std::string& param);

void require_json_object(const Json& value, const std::string& what);
void reject_unknown_responses_fields(const Json& body, const KeySet& allowed);
void check_responses_unsupported_fields(const Json& body);
void parse_responses_reasoning(const Json& body, OpenAIResponsesRequest& record);
void parse_responses_text(const Json& body);
void parse_truncation(const Json& body);
void parse_responses_preserve_thinking(const Json& body, OpenAIResponsesRequest& record);
void parse_metadata(const Json& body, OpenAIResponsesRequest& record);

}  // namespace drelix::serve
