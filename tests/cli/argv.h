// Builds a mutable argv from strings for the command-line entry points.
#pragma once

#include <string>
#include <vector>

namespace drelix::testing {

class Argv {
 public:
  Argv(std::initializer_list<std::string> arguments) : strings_(arguments) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  explicit Argv(std::vector<std::string> arguments) : strings_(std::move(arguments)) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace drelix::testing
