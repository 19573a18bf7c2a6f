// Platform layer: the POSIX forms of the few operating-system services the
// engine takes from Windows. Thread-safe; no locks.
#pragma once

#include <cstdint>

namespace drelix::platform {

// Identifier of the calling process.
std::uint32_t process_id() noexcept;

// Blocks the calling thread for at least the given number of milliseconds.
void sleep_ms(std::uint32_t milliseconds) noexcept;

}  // namespace drelix::platform
