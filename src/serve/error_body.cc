/*
 * Renders an ApiError as the JSON body of either API family. The OpenAI form writes the fields as
 * they are, while the Anthropic form first goes through to_anthropic_error(), so callers can hand
 * over the unmapped error.
 */
#include "serve/error_body.h"

#include <utility>

#include "serve/json_text.h"
#include "serve/json_values.h"

namespace drelix::serve {
std::string render_openai_error(const ApiError& error) {
  SortedJson inner = SortedJson::object();
  inner["code"] = optional_text(error.code);
  inner["message"] = error.message;
  inner["param"] = optional_text(error.param);
  inner["type"] = error.type;
  SortedJson body = SortedJson::object();
  body["error"] = std::move(inner);
  return dump_compact(body);
}

void check_model_id(std::string_view requested, std::string_view public_id) {
  if (requested == public_id) return;
  ApiError error;
  error.status = 404;
  error.message = "model '" + std::string(requested) + "' not found";
  error.param = "model";
  error.code = "model_not_found";
  throw ApiException(std::move(error));
}

// Codes are tested along with status and before the general ranges, so a request_queue_timeout
// raised as 503 becomes 504 timeout_error and not api_error. A 502 keeps its status and becomes
// api_error, while a status matching no branch, such as 499, keeps its type too.
ApiError to_anthropic_error(ApiError error) {
  if (error.param == "reasoning_effort") error.param = "output_config.effort";
  if (error.code == "server_overloaded" || error.status == 429) {
    error.status = 529;
    error.type = "overloaded_error";
  } else if (error.code == "request_queue_timeout" || error.code == "media_fetch_timeout" ||
             error.status == 504) {
    error.status = 504;
    error.type = "timeout_error";
  } else if (error.status == 400) {
    error.type = "invalid_request_error";
  } else if (error.status == 401) {
    error.type = "authentication_error";
  } else if (error.status == 403) {
    error.type = "permission_error";
  } else if (error.status == 404) {
    error.type = "not_found_error";
  } else if (error.status == 413) {
    error.type = "request_too_large";
  } else if (error.status >= 500) {
    error.type = "api_error";
  }
  return error;
}

std::string render_anthropic_error(const ApiError& error, std::string_view request_id) {
  const ApiError mapped = to_anthropic_error(error);
  SortedJson body = SortedJson::object();
  body["error"] = SortedJson{{"message", mapped.message}, {"type", mapped.type}};
  body["request_id"] = std::string(request_id);
  body["type"] = "error";
  return dump_compact(body);
}

std::string anthropic_error_event(const ApiError& error, std::string_view request_id) {
  // The blank line ends the event. The body must stay on one line, which compact JSON ensures by
  // escaping line breaks inside strings.
  return "event: error\ndata: " + render_anthropic_error(error, request_id) + "\n\n";
}

}  // namespace drelix::serve
