/*
 * Builds and throws the exception that carries a refused request's error.
 */
#include "serve/api_error.h"

#include <utility>

namespace drelix::serve {

// The base is built first, so it copies the message before error is moved.
ApiException::ApiException(ApiError error) : std::runtime_error(error.message), error_(std::move(error)) {}

void throw_invalid_request(std::string message, std::string param, std::string code) {
  ApiError error;
  error.message = std::move(message);
  error.param = std::move(param);
  error.code = std::move(code);
  throw ApiException(std::move(error));
}

}  // namespace drelix::serve
