// Exceptions that carry template errors out of a render.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace drelix::jinja {

// A template-level refusal (raise_exception, argument errors, ordering).
class raised_exception : public std::exception {
 public:
  explicit raised_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An error already decorated with the failing node; never decorated again.
class rethrown_exception : public std::exception {
 public:
  explicit rethrown_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A builtin that exists only by name.
class not_implemented_exception : public std::runtime_error {
 public:
  explicit not_implemented_exception(const std::string& text) : std::runtime_error("NotImplemented: " + text) {}
};

}  // namespace drelix::jinja
