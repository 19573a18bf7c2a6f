// How engine and media failures reach an API client: the tables that turn
// the engine's RequestError and the media layer's acquisition errors into
// ApiErrors, and the throwing helpers the generation service uses while it
// prepares a request. Pure; any thread.
#pragma once

#include <stdexcept>
#include <string>

#include "media/media_acquire.h"
#include "runtime/engine/public/request_error.h"
#include "serve/api_error.h"

namespace drelix::serve {

ApiError to_api_error(const RequestError& error);
[[noreturn]] void throw_request_error(const RequestError& error);
[[noreturn]] void throw_media_error(const product::media_acquire::Error& error);
// 400 "invalid_request_error", param "messages", the code and the message.
[[noreturn]] void throw_invalid_argument_as(const std::invalid_argument& error, const std::string& code);
// 499 "request_cancelled", code "client_disconnected".
[[noreturn]] void throw_client_disconnected();

}  // namespace drelix::serve
