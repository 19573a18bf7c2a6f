/*
 * Validates a launch configuration and, if it passes, hands the reference work to the stream. A
 * rejected launch returns its error and the work is never enqueued. Index checks happen later,
 * inside the running work, where no status can be returned, so they end the process.
 */
#include "ops/launcher/host/reference_launch.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "device/host_control.h"

namespace ops::host {

cudaError_t check_launch_limits(const KernelLaunch& launch) noexcept {
  const LaunchDim& g = launch.grid;
  const LaunchDim& b = launch.block;
  if (g.x < 1 || g.y < 1 || g.z < 1 || g.x > kMaxGridX || g.y > kMaxGridYZ || g.z > kMaxGridYZ) {
    return cudaErrorInvalidConfiguration;
  }
  // Each side can pass its own limit while the product is still too large. The product is formed
  // in 64 bits so that it cannot wrap below the limit.
  if (b.x < 1 || b.y < 1 || b.z < 1 || b.x > kMaxBlockXY || b.y > kMaxBlockXY ||
      b.z > kMaxBlockZ ||
      static_cast<std::uint64_t>(b.x) * b.y * b.z > kMaxBlockThreads) {
    return cudaErrorInvalidConfiguration;
  }
  const std::uint32_t limit =
      launch.raises_shared_limit ? kMaxDynamicSharedBytes : kDefaultDynamicSharedBytes;
  if (launch.dynamic_shared_bytes > limit) return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

cudaError_t launch_reference(const KernelLaunch& launch, cudaStream_t stream,
                             std::function<void()> work) {
  const cudaError_t status = check_launch_limits(launch);
  if (status != cudaSuccess) return status;
  return drelix::host::enqueue(stream, std::move(work), launch.kernel);
}

void check_device_index(const char* operation, const char* what, std::int64_t value,
                        std::int64_t limit) {
  if (value >= 0 && value < limit) return;
  std::fprintf(stderr, "%s: %s %" PRId64 " is outside [0, %" PRId64 ")\n", operation, what, value,
               limit);
  // Flushed explicitly, as abort need not flush open streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace ops::host
