/*
 * Maps engine and media failures to the status, type, code and param a client sees, keeping the
 * original message in most cases. The two kind switches start from a base error and overwrite its
 * fields through with(), and the throwing helpers wrap the result in ApiException.
 */
#include "serve/generation_errors.h"

namespace drelix::serve {
namespace {

// A null or empty what() is replaced, so the client does not receive a blank message.
std::string message_of(const std::exception& error) {
  const char* text = error.what();
  return text == nullptr || *text == '\0' ? std::string("Unknown exception") : std::string(text);
}

// Works on its own copy and leaves the message alone, so the caller's base error stays unchanged.
ApiError with(ApiError error, std::int32_t status, const char* type, const char* code, const char* param) {
  error.status = status;
  error.type = type;
  error.code = code;
  error.param = param;
  return error;
}

}  // namespace

ApiError to_api_error(const RequestError& error) {
  ApiError base;
  base.message = message_of(error);
  base.param = "messages";
  // An empty param marks failures not tied to a request field, such as a full queue; the OpenAI
  // body writes it as null.
  switch (error.kind()) {
    case RequestErrorKind::ContextLength:
      return with(base, 400, "invalid_request_error", "context_length_exceeded", "messages");
    case RequestErrorKind::ThinkingBudgetCapacity:
      return with(base, 400, "invalid_request_error", "thinking_budget_capacity_insufficient", "");
    case RequestErrorKind::MediaBudget:
      return with(base, 400, "invalid_request_error", "media_budget_exceeded", "messages");
    case RequestErrorKind::InvalidMedia:
      return with(base, 400, "invalid_request_error", "invalid_media", "messages");
    case RequestErrorKind::QueueFull:
      return with(base, 429, "rate_limit_error", "server_overloaded", "");
    case RequestErrorKind::Expired:
      return with(base, 503, "server_error", "request_queue_timeout", "");
    case RequestErrorKind::Cancelled:
      return with(base, 499, "request_cancelled", "client_disconnected", "");
    case RequestErrorKind::Unavailable:
      return with(base, 503, "server_error", "service_unavailable", "");
  }
  // Reached only for a kind outside the cases above; the error then keeps the ApiError defaults
  // with the message and param "messages".
  return base;
}

void throw_request_error(const RequestError& error) { throw ApiException(to_api_error(error)); }

void throw_media_error(const product::media_acquire::Error& error) {
  namespace ma = product::media_acquire;
  ApiError base;
  base.param = "messages";
  base.message = message_of(error);
  switch (error.kind) {
    case ma::Error::kByteLimit:
      throw ApiException(with(base, 400, "invalid_request_error", "media_budget_exceeded", "messages"));
    case ma::Error::kFetchFailed:
      throw ApiException(with(base, 502, "server_error", "media_fetch_failed", "messages"));
    case ma::Error::kFetchTimedOut:
      throw ApiException(with(base, 504, "server_error", "media_fetch_timeout", "messages"));
    // Shares its status and code with RequestErrorKind::Expired, so a client sees one kind of
    // timeout whether the deadline passed in media preparation or in the engine.
    case ma::Error::kDeadline:
      throw ApiException(with(base, 503, "server_error", "request_queue_timeout", ""));
    case ma::Error::kCancelled:
      // Does not return, so no break is needed. The media layer's message is replaced by the fixed
      // disconnect text.
      throw_client_disconnected();
    default:
      throw ApiException(base);
  }
}

void throw_invalid_argument_as(const std::invalid_argument& error, const std::string& code) {
  // Fields are filled by position: status, type, message, param, code. Four of them are text, so a
  // swapped pair would still compile.
  throw ApiException(ApiError{400, "invalid_request_error", error.what(), "messages", code});
}

void throw_client_disconnected() {
  throw ApiException(ApiError{499, "request_cancelled", "client disconnected during media preparation", "",
                              "client_disconnected"});
}

}  // namespace drelix::serve
