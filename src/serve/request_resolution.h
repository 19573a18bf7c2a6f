// Resolution of a parsed GenerationRequest against the server's defaults
// before it is admitted: the chat-template thinking options, then the
// engine's RequestOptions (sampling, output limit, thinking budget, stop
// strings, tool-call decoding). Called by the generation service on the
// request's HTTP worker thread; pure except for the fresh seed draw.
// Refusals are 400 "invalid_request_error" ApiExceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/engine/request_options.h"
#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

// The request-related defaults of the server's command line: --no-thinking,
// --preserve-thinking, --default-thinking-budget, the sampling overrides
// (--temperature, --top-k, ...) and --greedy.
struct GenerationDefaults {
  std::optional<bool> enable_thinking;
  std::optional<bool> preserve_thinking;
  std::optional<std::uint32_t> thinking_budget;
  SamplingOverrides sampling;
  bool greedy = false;
};

struct ThinkingOptions {
  std::optional<bool> enable_thinking;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> preserve_thinking;
  // The template arguments without enable_thinking, preserve_thinking and
  // reasoning_effort, as compact JSON object text ("{}" when none remain).
  std::string chat_template_kwargs;
};

// Reads `key` from the template arguments object and removes it; a present
// value must be a boolean agreeing with the request-level value.
std::optional<bool> read_template_bool_option(Json& kwargs, const std::string& key,
                                              std::optional<bool> request_value);

ThinkingOptions resolve_thinking_options(const GenerationRequest& request,
                                         const GenerationDefaults& defaults);

// Server overrides first, request values over them, a seed always present,
// then finiteness and the ranges; --greedy forces temperature 0 last.
SamplingOverrides validate_sampling(const RequestSampling& sampling, const GenerationDefaults& defaults);

RequestOptions resolve_sampling(const GenerationRequest& request, const GenerationDefaults& defaults,
                                const ThinkingOptions& thinking, bool cache_participation);

}  // namespace drelix::serve
