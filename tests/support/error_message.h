// Helpers for tests that check what an action throws.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace drelix::test_errors {

// The message of the Exception that action throws; `none` when it throws
// nothing.
template <class Exception = std::exception, class F>
std::string message_of(F&& action, const char* none = "") {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  return none;
}

// The message of the std::exception that action throws; empty when it throws
// nothing.
template <class F>
std::string error_of(F&& action) {
  return message_of(action);
}

// Fails unless action throws an Exception whose message is `message`; a
// std::exception of another type fails the check without ending the test.
template <class Exception, class F>
void expect_error(F&& action, const std::string& message) {
  try {
    try {
      action();
      ADD_FAILURE() << "expected: " << message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), message);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type for \"" << message << "\": " << e.what();
  }
}

}  // namespace drelix::test_errors
