#include "platform/process.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace drelix::platform {

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void sleep_ms(std::uint32_t milliseconds) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace drelix::platform
