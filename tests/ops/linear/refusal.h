#pragma once
// The message of the std::invalid_argument a call throws, for the launch-plan
// tests' tables of refusals.

#include <functional>
#include <stdexcept>
#include <string>

namespace linear_test {

// "" when `call` returns; an exception other than std::invalid_argument
// escapes and fails the test.
inline std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace linear_test
