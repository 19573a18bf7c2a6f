// A range of device memory: what arenas hand out and what layouts resolve
// against. Plain value.
#pragma once

#include <cstdint>

namespace drelix {

struct DeviceSpan {
  std::uint64_t address = 0;
  std::uint64_t bytes = 0;
};

}  // namespace drelix
