// The Chat Completions request parser: POST /v1/chat/completions body to a
// GenerationRequest plus the Chat-only response flags. Reads a fixed set of
// keys in a fixed order and throws the first 400 ApiException; unknown keys
// are ignored. Pure; any HTTP worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

struct ChatCompletionRequest {
  std::string model;
  GenerationRequest request;
  bool stream = false;
  bool include_usage = false;
  bool max_output_tokens_from_client = false;
  bool timings_per_token = false;
  bool return_progress = false;
};

// `default_max_tokens` is the server's --default-max-tokens; `public_model_id`
// replaces a missing or empty model.
ChatCompletionRequest parse_chat_completion_request(const Json& body, std::uint32_t default_max_tokens,
                                                    const std::string& public_model_id);

// reasoning_effort: a string word or null.
std::optional<ReasoningEffort> parse_reasoning_effort(const Json& body);

// Top-level enable_thinking / preserve_thinking merged with the same keys
// inside chat_template_kwargs, whose object is kept as compact text.
void parse_chat_template_kwargs(const Json& body, GenerationRequest& request);

}  // namespace drelix::serve
