#pragma once
// The host runtime's device allocations, for the emulated device's memory
// accounting (backend/sim/memory_accounting.h), which tells global memory
// from the rest by them. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drelix::host {

struct DeviceRange {
  std::uintptr_t start;
  std::size_t bytes;
};
// The device allocations live now, in address order.
std::vector<DeviceRange> device_allocations();

}  // namespace drelix::host
