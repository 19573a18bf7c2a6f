// The one failure class of artifact reading and model loading. Its message is
// the whole diagnosis and usually begins with a path, label or object id.
#pragma once

#include <stdexcept>
#include <string>

namespace drelix::artifact {

class ArtifactError : public std::runtime_error {
 public:
  explicit ArtifactError(const char* message) : std::runtime_error(message) {}
  explicit ArtifactError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace drelix::artifact
