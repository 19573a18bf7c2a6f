// RequestError: the failure a request meets at the engine boundary, with a
// kind the HTTP server maps to a status. Header-only so that the frontend,
// the media cache and the engine can all raise it without a link cycle.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace drelix {

enum class RequestErrorKind : std::uint8_t {
  ContextLength = 0,
  ThinkingBudgetCapacity = 1,
  MediaBudget = 2,
  InvalidMedia = 3,
  QueueFull = 4,
  Expired = 5,
  Cancelled = 6,
  Unavailable = 7,
};

class RequestError : public std::invalid_argument {
 public:
  RequestError(RequestErrorKind kind, const std::string& message)
      : std::invalid_argument(message), kind_(kind) {}

  RequestErrorKind kind() const noexcept { return kind_; }

 private:
  RequestErrorKind kind_;
};

}  // namespace drelix
