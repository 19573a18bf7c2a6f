// Runs a function in a child process whose standard error is a file or a
// pseudo-terminal, and returns everything the child wrote there.
#pragma once

#include <functional>
#include <string>

namespace drelix::product::testing {

enum class StderrKind { File, Terminal };

std::string capture_stderr(StderrKind kind, const std::function<void()>& body);

}  // namespace drelix::product::testing
