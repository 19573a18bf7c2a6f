// Helpers shared by the serve tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "serve/api_error.h"

namespace drelix::serve::testing {

// The ApiError a call throws; fails the test when it throws nothing else.
inline ApiError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiException& e) {
    return e.error();
  }
  ADD_FAILURE() << "expected an ApiException";
  return {};
}

inline std::string logic_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a std::logic_error";
  return {};
}

}  // namespace drelix::serve::testing
