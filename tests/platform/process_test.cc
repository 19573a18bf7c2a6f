#include "platform/process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

namespace drelix::platform {
namespace {

TEST(Process, IdMatchesTheOperatingSystem) { EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid())); }

TEST(Process, SleepWaitsAtLeastTheRequestedTime) {
  const auto start = std::chrono::steady_clock::now();
  sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace drelix::platform
