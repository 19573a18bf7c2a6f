// Launch limits of the emulated device, as a GPU enforces them: grid.y and
// grid.z at most 65535, grid.x at most 2^31 - 1, at most 1024 threads, and
// dynamic shared memory above 48 KiB only after the kernel's attribute raise.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/sim/grid_launch.h"
#include "ops/common/memory.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace drelix::emulation {

__global__ void limits_probe() {}
__global__ void raised_probe() {}

// Writes its dynamic shared memory's last word and stores it to `out`; each
// instance is a kernel of its own, with its own raise.
template <int Instance>
__global__ void raced_probe(std::uint32_t words, std::uint32_t* out) {
  std::uint32_t* const shared = ::ops::dynamic_shared<std::uint32_t>();
  shared[words - 1] = words;
  __syncthreads();
  *out = shared[words - 1];
}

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

// Two threads launching a kernel of more than 48 KiB of dynamic shared memory
// for the first time race its once-per-kernel raise: both find the limit
// raised before their launch and both launches run. Each of the instances is
// raced once, so a raise that let one thread through before it completed
// would fail some of them.
template <int... Instances>
void race_first_raises(std::integer_sequence<int, Instances...>) {
  constexpr std::uint32_t kBytes = 64 * 1024;
  constexpr int kKernels = sizeof...(Instances);
  ops::KernelLaunch launch;
  launch.kernel = "raced_probe";
  launch.grid = {1, 1, 1};
  launch.block = {1, 1, 1};
  launch.dynamic_shared_bytes = kBytes;
  launch.raises_shared_limit = true;
  std::uint32_t* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 2 * kKernels * sizeof(std::uint32_t)), cudaSuccess);
  std::atomic<int> ready{0};
  std::vector<std::string> errors(2);
  const auto run = [&](int t) {
    cudaStream_t stream = nullptr;
    try {
      if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) throw std::runtime_error("stream");
      int k = 0;
      const auto one = [&](auto kernel) {
        ready.fetch_add(1);
        while (ready.load() < 2 * (k + 1)) {
        }
        ops::cuda::prepare_launch<decltype(kernel)::value>(launch);
        ops::cuda::launch_kernel(decltype(kernel)::value, launch, stream, kBytes / 4, out + 2 * k + t);
        ++k;
      };
      (one(std::integral_constant<void (*)(std::uint32_t, std::uint32_t*), raced_probe<Instances>>{}), ...);
      if (cudaStreamSynchronize(stream) != cudaSuccess) throw std::runtime_error("synchronize");
    } catch (const std::exception& e) {
      errors[t] = e.what();
    }
    if (stream != nullptr) cudaStreamDestroy(stream);
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(errors, std::vector<std::string>(2));
  std::vector<std::uint32_t> got(2 * kKernels);
  ASSERT_EQ(cudaMemcpy(got.data(), out, got.size() * sizeof(std::uint32_t), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(got, std::vector<std::uint32_t>(2 * kKernels, kBytes / 4));
  cudaFree(out);
}

TEST(LaunchLimits, TwoThreadsRacingTheFirstRaiseBothLaunch) {
  race_first_raises(std::make_integer_sequence<int, 32>{});
}

}  // namespace
}  // namespace drelix::emulation
