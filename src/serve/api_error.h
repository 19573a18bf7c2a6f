// API errors of drelix-serve.
//
// Every request parser, option resolver and service step refuses a request by
// throwing a serve::ApiException that carries one serve::ApiError; the HTTP
// handlers catch it and render it in their API family's error shape. Parsers
// run on the HTTP worker thread of their request; nothing here holds state or
// takes a lock.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace drelix::serve {

// The error record every API family renders. An empty param or code means
// the error has none (an OpenAI error body shows it as null).
struct ApiError {
  std::int32_t status = 400;
  std::string type = "invalid_request_error";
  std::string message;
  std::string param;
  std::string code;
};

// Carries an ApiError from the step that refused a request to the handler
// that renders it; what() is the error's message. Copyable.
class ApiException : public std::runtime_error {
 public:
  explicit ApiException(ApiError error);
  const ApiError& error() const noexcept { return error_; }

 private:
  ApiError error_;
};

// Throws the 400 "invalid_request_error" ApiException with the given
// message, param and code (param and code may be empty). Never returns.
[[noreturn]] void throw_invalid_request(std::string message, std::string param = {}, std::string code = {});

}  // namespace drelix::serve
