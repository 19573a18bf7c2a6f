// Platform layer: the POSIX forms of the few operating-system services the
// engine takes from Windows. Thread-safe; no locks.
#pragma once

#include <cstdint>

namespace drelix::platform {

// Identifier of the calling process.
std::uint32_t process_id() noexcept;

// The number of CPUs the calling thread may run on (its affinity mask, so a
// process started under taskset or a container's CPU set sees its share),
// or the hardware thread count where the mask cannot be read. At least 1.
std::uint32_t usable_cpu_count() noexcept;

// Blocks the calling thread for at least the given number of milliseconds.
void sleep_ms(std::uint32_t milliseconds) noexcept;

// Hands the heap's free memory back to the operating system where the
// allocator keeps it (a worker's arena keeps the peak of the largest request
// it served otherwise). Slow: call it after a large release, not per request.
void release_free_heap() noexcept;

}  // namespace drelix::platform
