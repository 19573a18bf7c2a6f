/*
 * Thin, stateless wrappers over getpid, the scheduler's affinity mask, a thread sleep and the
 * allocator's trim call.
 */
#include "platform/process.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace drelix::platform {

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call can fail where the kernel's mask is larger than
  // cpu_set_t.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown.
  return hardware > 0 ? hardware : 1;
}

void sleep_ms(std::uint32_t milliseconds) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void release_free_heap() noexcept { ::malloc_trim(0); }

}  // namespace drelix::platform
