// Records the trace ranges pushed on any thread while one is alive: each
// push's registered name and payload, in order. One at a time; no range may
// be open when it is made or destroyed (install_trace_tool's contract).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/engine/public/trace.h"
#include "runtime/engine/public/trace_tool.h"

namespace drelix::testing {

class TraceRecorder {
 public:
  using Push = std::pair<std::string, std::uint64_t>;

  TraceRecorder() {
    active() = this;
    install_trace_tool(&tool());
  }
  ~TraceRecorder() {
    install_trace_tool(nullptr);
    active() = nullptr;
  }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // The pushes of the named ranges, in order.
  std::vector<Push> pushes_of(const std::vector<std::string>& names) const {
    std::vector<Push> kept;
    for (const Push& push : pushes_) {
      if (std::find(names.begin(), names.end(), push.first) != names.end()) kept.push_back(push);
    }
    return kept;
  }

 private:
  static TraceRecorder*& active() {
    static TraceRecorder* recorder = nullptr;
    return recorder;
  }
  static const TraceTool& tool() {
    static int domain = 0;
    static const TraceTool recording{
        [](const char*) -> TraceDomainHandle { return &domain; },
        [](TraceDomainHandle, std::uint32_t, const char*) {},
        [](TraceDomainHandle, const char* text) -> TraceStringHandle {
          active()->strings_.emplace_back(text);
          return reinterpret_cast<TraceStringHandle>(active()->strings_.size());
        },
        [](TraceDomainHandle, const TraceEventAttributes* a) {
          const auto handle = reinterpret_cast<std::uintptr_t>(a->message);
          TraceRecorder& r = *active();
          r.pushes_.emplace_back(handle == 0 ? std::string() : r.strings_.at(handle - 1), a->payload);
          return 0;
        },
        [](TraceDomainHandle) { return 0; },
        nullptr,
        nullptr,
    };
    return recording;
  }

  std::vector<std::string> strings_;  // registered, in order; handle = index + 1
  std::vector<Push> pushes_;
};

}  // namespace drelix::testing
