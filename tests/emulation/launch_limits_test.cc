// Launch limits of the emulated device, as a GPU enforces them: grid.y and
// grid.z at most 65535, grid.x at most 2^31 - 1, at most 1024 threads, and
// dynamic shared memory above 48 KiB only after the kernel's attribute raise.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <vector>

#include "backend/sim/grid_launch.h"

namespace drelix::emulation {

__global__ void limits_probe() {}
__global__ void raised_probe() {}

namespace {

TEST(LaunchLimits, RefusedAsTheDeviceWould) {
  struct Case {
    dim3 grid;
    dim3 block;
    std::size_t shared;
    const void* kernel;
    cudaError_t status;
  };
  const void* plain = reinterpret_cast<const void*>(limits_probe);
  const void* raised = reinterpret_cast<const void*>(raised_probe);
  ASSERT_EQ(cudaFuncSetAttribute(raised_probe, cudaFuncAttributeMaxDynamicSharedMemorySize, 96 * 1024),
            cudaSuccess);
  const std::vector<Case> cases = {
      {dim3(2147483647u, 65535, 65535), dim3(1024), 0, plain, cudaSuccess},
      {dim3(1, 65536), dim3(32), 0, plain, cudaErrorInvalidConfiguration},
      {dim3(1, 1, 65536), dim3(32), 0, plain, cudaErrorInvalidConfiguration},
      {dim3(2147483648u), dim3(32), 0, plain, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1025), 0, plain, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 32, 2), 0, plain, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32), 48 * 1024, plain, cudaSuccess},
      {dim3(1), dim3(32), 48 * 1024 + 16, plain, cudaErrorInvalidValue},
      {dim3(1), dim3(32), 96 * 1024, raised, cudaSuccess},
      {dim3(1), dim3(32), 96 * 1024 + 16, raised, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    sim::GridLaunch launch;
    launch.kernel = c.kernel;
    launch.grid = c.grid;
    launch.block = c.block;
    launch.dynamic_shared_bytes = c.shared;
    EXPECT_EQ(sim::check_grid_launch(launch), c.status)
        << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " shared " << c.shared;
  }
  EXPECT_EQ(cudaFuncSetAttribute(raised_probe, cudaFuncAttributeMaxDynamicSharedMemorySize, 100 * 1024),
            cudaErrorInvalidValue);
}

}  // namespace
}  // namespace drelix::emulation
