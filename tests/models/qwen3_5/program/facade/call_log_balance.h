// Checks on the host runtime's call log: which device allocations, pinned
// buffers, events and streams acquired while the log ran are still held.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "device/host_control.h"

namespace drelix::models::qwen3_5::testing {

struct HeldResources {
  std::set<std::uint64_t> device;
  std::set<std::uint64_t> pinned;
  std::set<std::uint64_t> events;
  std::set<std::uint64_t> streams;
  std::uint64_t acquired = 0;  // successful acquisitions seen

  bool empty() const { return device.empty() && pinned.empty() && events.empty() && streams.empty(); }
};

// Replays the log: acquisitions add their handle, releases remove it.
inline HeldResources held_resources(const std::vector<host::CallRecord>& log) {
  HeldResources held;
  const auto track = [&](std::set<std::uint64_t>& set, const host::CallRecord& call, bool acquire) {
    if (call.result != cudaSuccess || call.args.empty()) return;
    if (acquire) {
      set.insert(call.args[0]);
      ++held.acquired;
    } else {
      set.erase(call.args[0]);
    }
  };
  for (const host::CallRecord& call : log) {
    const std::string& f = call.function;
    if (f == "cudaMalloc") track(held.device, call, true);
    if (f == "cudaFree") track(held.device, call, false);
    if (f == "cudaMallocHost" || f == "cudaHostAlloc") track(held.pinned, call, true);
    if (f == "cudaFreeHost") track(held.pinned, call, false);
    if (f == "cudaEventCreate" || f == "cudaEventCreateWithFlags") track(held.events, call, true);
    if (f == "cudaEventDestroy") track(held.events, call, false);
    if (f == "cudaStreamCreate" || f == "cudaStreamCreateWithFlags") track(held.streams, call, true);
    if (f == "cudaStreamDestroy") track(held.streams, call, false);
  }
  return held;
}

}  // namespace drelix::models::qwen3_5::testing
