// The message of the artifact error a test's action raises.
#pragma once

#include <functional>
#include <string>

#include "artifact/artifact_error.h"
#include "support/error_message.h"

namespace drelix::artifact {

// "<no error>" when the action raises none.
inline std::string message_of(const std::function<void()>& action) {
  return test_errors::message_of<ArtifactError>(action, "<no error>");
}

}  // namespace drelix::artifact
