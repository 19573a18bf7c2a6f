// Error bodies of the two API families and the model-id check of the OpenAI
// routes. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "serve/api_error.h"

namespace drelix::serve {

// {"error":{"code","message","param","type"}}, compact; an empty code or
// param is written as null.
std::string render_openai_error(const ApiError& error);

// Returns when `requested` equals `public_id` byte for byte; otherwise throws
// 404 "model '<requested>' not found", param "model", code "model_not_found".
void check_model_id(std::string_view requested, std::string_view public_id);

// The error with the Anthropic status and type (param "reasoning_effort"
// renamed "output_config.effort"; overload 529, timeouts 504, the type
// following the status). Idempotent on every error the server raises.
ApiError to_anthropic_error(ApiError error);

// {"error":{"message","type"},"request_id","type":"error"} of the mapped
// error, compact.
std::string render_anthropic_error(const ApiError& error, std::string_view request_id);

// "event: error\ndata: " + render_anthropic_error + "\n\n".
std::string anthropic_error_event(const ApiError& error, std::string_view request_id);

}  // namespace drelix::serve
