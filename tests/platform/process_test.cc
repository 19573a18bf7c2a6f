/*
 * Compares the process helpers with what the operating system and the steady clock report. The
 * affinity test changes the running process itself, so it restores the mask after each round.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace drelix::platform {
namespace {

TEST(Process, IdMatchesTheOperatingSystem) { EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid())); }

// A process pinned to some CPUs (taskset, a container's CPU set) counts
// those, not every CPU of the machine.
TEST(Process, UsableCpusFollowTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<std::uint32_t>(CPU_COUNT(&original)));
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  for (const std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
    // With a single allowed CPU the two-CPU round cannot be set up and is skipped.
    if (keep > allowed.size()) continue;
    cpu_set_t subset;
    CPU_ZERO(&subset);
    for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &subset);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(subset), &subset), 0);
    // A mismatch here must not end the test, because the original mask still has to be put back;
    // otherwise later tests would run on the narrowed set.
    EXPECT_EQ(usable_cpu_count(), keep);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
  }
}

TEST(Process, SleepWaitsAtLeastTheRequestedTime) {
  const auto start = std::chrono::steady_clock::now();
  sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace drelix::platform
