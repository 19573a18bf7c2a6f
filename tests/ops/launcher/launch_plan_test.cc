// Launch plans and the host backend's launch-limit check, without any work.
#include "ops/launcher/launch_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "ops/launcher/host/reference_launch.h"

namespace ops {
namespace {

// Exercises the launch helpers at the values where their answer changes. Token slicing is checked
// on both sides of the 65535 limit and for the offset and length of the last slice. Launch limits
// are checked by filling a KernelLaunch from a table and comparing the returned error code, so no
// kernel runs. The index check ends the process on failure, so it is covered by death tests.
TEST(TokenSlicing, CutsIntoSlicesOfAtMost65535) {
  EXPECT_EQ(token_slice_count(1), 1);
  EXPECT_EQ(token_slice_count(65535), 1);
  ASSERT_EQ(token_slice_count(65536), 2);
  EXPECT_EQ(token_slice(65536, 0), (TokenSlice{0, 65535}));
  EXPECT_EQ(token_slice(65536, 1), (TokenSlice{65535, 1}));
  EXPECT_EQ(token_slice_count(3 * 65535 + 7), 4);
  EXPECT_EQ(token_slice(3 * 65535 + 7, 3), (TokenSlice{3 * 65535, 7}));
  try {
    token_slice_count(0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "token slicing requires positive dimensions");
  }
}

TEST(HostLaunchLimits, RejectsWhatTheDeviceWould) {
  struct Case {
    LaunchDim grid;
    LaunchDim block;
    std::uint32_t shared;
    bool raised;
    cudaError_t expected;
  };
  // Rows pair the last accepted value with the first rejected one. Block size is limited by axis
  // and by product: 64 x 32 is within each axis limit but makes 2048 threads. The shared-memory
  // limit is 48 KiB, or 99 KiB when the launch raises it.
  const std::vector<Case> cases = {
      {{4096, 1, 1}, {256, 1, 1}, 0, false, cudaSuccess},
      {{kMaxGridX, 65535, 65535}, {32, 32, 1}, 0, false, cudaSuccess},
      {{0, 1, 1}, {256, 1, 1}, 0, false, cudaErrorInvalidConfiguration},
      {{1, 65536, 1}, {256, 1, 1}, 0, false, cudaErrorInvalidConfiguration},
      {{1, 1, 65536}, {256, 1, 1}, 0, false, cudaErrorInvalidConfiguration},
      {{1, 1, 1}, {1025, 1, 1}, 0, false, cudaErrorInvalidConfiguration},
      {{1, 1, 1}, {64, 32, 1}, 0, false, cudaErrorInvalidConfiguration},  // 2048 threads
      {{1, 1, 1}, {1, 1, 65}, 0, false, cudaErrorInvalidConfiguration},
      {{1, 1, 1}, {256, 1, 1}, 48 * 1024, false, cudaSuccess},
      {{1, 1, 1}, {256, 1, 1}, 48 * 1024 + 1, false, cudaErrorInvalidConfiguration},
      {{1, 1, 1}, {256, 1, 1}, 99 * 1024, true, cudaSuccess},
      {{1, 1, 1}, {256, 1, 1}, 99 * 1024 + 1, true, cudaErrorInvalidConfiguration},
  };
  for (const auto& c : cases) {
    KernelLaunch launch;
    launch.kernel = "k";
    launch.grid = c.grid;
    launch.block = c.block;
    launch.dynamic_shared_bytes = c.shared;
    launch.raises_shared_limit = c.raised;
    EXPECT_EQ(host::check_launch_limits(launch), c.expected)
        << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " / " << c.block.x << "x"
        << c.block.y << "x" << c.block.z << " shared " << c.shared;
  }
}

TEST(HostReferenceDeathTest, DeviceIndexOutsideItsRangeAbortsNamingTheOperation) {
  // The largest valid index must return normally; an abort here would end the test process itself.
  host::check_device_index("embedding_gather", "token id", 5, 6);
  EXPECT_DEATH(host::check_device_index("embedding_gather", "token id", 6, 6),
               "embedding_gather: token id 6 is outside \\[0, 6\\)");
  EXPECT_DEATH(host::check_device_index("kv_append", "slot", -1, 4),
               "kv_append: slot -1 is outside");
}

}  // namespace
}  // namespace ops
