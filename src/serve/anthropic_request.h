// The Anthropic Messages request parsers: POST /v1/messages and
// POST /v1/messages/count_tokens bodies to a GenerationRequest plus the
// handler's flags. Members are validated in a fixed order; the first failing
// check throws a 400 ApiException, and features Drelix cannot honour are
// refused with "_not_supported" codes. Members no rule names are ignored.
// Pure; any HTTP worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

struct AnthropicMessagesRequest {
  std::string model;
  GenerationRequest request;
  bool stream = false;            // /v1/messages only
  bool max_tokens_given = false;  // /v1/messages only
};

// `default_max_tokens` is the server's --default-max-tokens.
AnthropicMessagesRequest parse_anthropic_messages_request(const Json& body, std::uint32_t default_max_tokens);
AnthropicMessagesRequest parse_anthropic_count_tokens_request(const Json& body);

void require_object_body(const Json& body);
std::string parse_anthropic_model(const Json& body);
// The members both routes read; `count_only` relaxes the generation-only
// checks and `max_output_tokens` bounds the thinking budget.
void parse_anthropic_shared_fields(const Json& body, GenerationRequest& request, bool count_only,
                                   std::uint32_t max_output_tokens);
void parse_anthropic_thinking(const Json& body, GenerationRequest& request, bool count_only,
                              std::uint32_t max_output_tokens);
void parse_output_config(const Json& body, GenerationRequest& request, bool count_only);
// stop_sequences, temperature, top_p and top_k with the Anthropic ranges.
void parse_anthropic_sampling(const Json& body, GenerationRequest& request);

}  // namespace drelix::serve
