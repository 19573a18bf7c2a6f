// The grid barrier of cooperative launches: blocks of one grid see each
// other's writes across it under every thread order; a grid larger than the
// device holds at once is refused at launch; a barrier that can never
// complete (or one outside a cooperative launch) is a fault naming the kernel and a block, never a hang.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "backend/sim/cooperative_launch.h"
#include "device/host_control.h"
#include "emulation/parity.h"
#include "ops/common/grid_sync.cuh"
#include "ops/common/warp.cuh"
#include "ops/launcher/cuda_cooperative_launch.cuh"

namespace drelix::emulation {

// Each block publishes its values, then reads those of the next block.
__global__ void rotate_across_blocks(const int* in, int* scratch, int* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  scratch[i] = in[i] * 3;
  ops::grid_sync();
  const unsigned next = ((blockIdx.x + 1) % gridDim.x) * blockDim.x + threadIdx.x;
  out[i] = scratch[next] + 1;
}

__global__ void block_skips_grid_barrier(int* out) {
  if (blockIdx.x == 1) return;
  ops::grid_sync();
  out[threadIdx.x] = 1;
}

__global__ void block_faults_before_grid_barrier(int* out) {
  if (blockIdx.x == 2) out[ops::checked_device_index(threadIdx.x + 100, 64, "slot")] = 1;
  ops::grid_sync();
  out[threadIdx.x] = 1;
}

namespace {

ops::KernelLaunch cooperative(unsigned blocks, unsigned threads, std::uint32_t shared = 0) {
  ops::KernelLaunch launch;
  launch.kernel = "cooperative";
  launch.grid = {blocks, 1, 1};
  launch.block = {threads, 1, 1};
  launch.dynamic_shared_bytes = shared;
  return launch;
}

class GridBarrier : public ::testing::Test {
 protected:
  // Threads run in index order unless a test says otherwise.
  void SetUp() override {
    sim::set_fault_mode(sim::FaultMode::Record);
    sim::set_thread_order_seed(0);
  }
  void TearDown() override {
    host::set_multiprocessor_count(170);
    sim::set_thread_order_seed(0);
    sim::take_device_faults();
    sim::set_fault_mode(sim::FaultMode::Abort);
  }
  DeviceBuffers buffers_;
};

TEST_F(GridBarrier, BlocksSeeEachOthersWritesUnderEverySeed) {
  constexpr unsigned kBlocks = 6, kThreads = 64, kN = kBlocks * kThreads;
  int* in = buffers_.allocate<int>(kN, "in");
  int* scratch = buffers_.allocate<int>(kN, "scratch");
  int* out = buffers_.allocate<int>(kN, "out");
  for (unsigned i = 0; i < kN; ++i) in[i] = static_cast<int>(i);
  for (const std::uint64_t seed : {0ull, 7ull, 12345ull}) {
    sim::set_thread_order_seed(seed);
    std::fill(out, out + kN, 0);
    ASSERT_EQ(ops::cuda::launch_cooperative(rotate_across_blocks, cooperative(kBlocks, kThreads),
                                            buffers_.stream(), in, scratch, out),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    for (unsigned i = 0; i < kN; ++i) {
      const unsigned next = (i + kThreads) % kN;
      ASSERT_EQ(out[i], static_cast<int>(next) * 3 + 1) << "seed " << seed << " element " << i;
    }
  }
  EXPECT_TRUE(sim::take_device_faults().empty());
}

TEST_F(GridBarrier, AGridWithAStackPerThreadBeyondTheProcessesMappingsRuns) {
  // 72 blocks of 512 threads hold 36,864 fiber stacks at once: as guarded
  // stacks of their own they would take more memory mappings than the
  // process may have (65,530 by default).
  constexpr unsigned kBlocks = 72, kThreads = 512, kN = kBlocks * kThreads;
  int* in = buffers_.allocate<int>(kN, "in");
  int* scratch = buffers_.allocate<int>(kN, "scratch");
  int* out = buffers_.allocate<int>(kN, "out");
  for (unsigned i = 0; i < kN; ++i) in[i] = static_cast<int>(i);
  ASSERT_EQ(ops::cuda::launch_cooperative(rotate_across_blocks, cooperative(kBlocks, kThreads), buffers_.stream(),
                                          in, scratch, out),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
  EXPECT_TRUE(sim::take_device_faults().empty());
  for (unsigned i = 0; i < kN; ++i) ASSERT_EQ(out[i], static_cast<int>((i + kThreads) % kN) * 3 + 1) << i;
}

TEST_F(GridBarrier, GridLargerThanTheResidentBlocksIsRefused) {
  host::set_multiprocessor_count(2);
  int* out = buffers_.allocate<int>(64, "out");
  struct Case {
    unsigned blocks, threads;
    std::uint32_t shared;
    cudaError_t status;
  };
  // Per multiprocessor: 1536 threads, 100 KiB of shared memory.
  const std::vector<Case> cases = {
      {12, 256, 0, cudaSuccess},    {13, 256, 0, cudaErrorLaunchOutOfResources},
      {4, 512, 40960, cudaSuccess}, {5, 512, 40960, cudaErrorLaunchOutOfResources},
      {8, 256, 24576, cudaSuccess}, {9, 256, 24576, cudaErrorLaunchOutOfResources}};
  for (const Case& c : cases) {
    sim::GridLaunch launch;
    launch.grid = dim3(c.blocks);
    launch.block = dim3(c.threads);
    launch.dynamic_shared_bytes = c.shared;
    EXPECT_EQ(sim::check_cooperative_launch(launch), c.status) << c.blocks << " x " << c.threads;
  }
  EXPECT_EQ(
      ops::cuda::launch_cooperative(block_skips_grid_barrier, cooperative(13, 256), buffers_.stream(), out),
      cudaErrorLaunchOutOfResources);
}

TEST_F(GridBarrier, BarrierThatCannotCompleteIsAFaultNotAHang) {
  int* out = buffers_.allocate<int>(64, "out");
  const cudaStream_t s = buffers_.stream();
  struct Case {
    std::string name;
    std::function<cudaError_t()> launch;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"block exits",
       [&] { return ops::cuda::launch_cooperative(block_skips_grid_barrier, cooperative(4, 64), s, out); },
       {"block_skips_grid_barrier", "grid barrier deadlock", "exited without it"}},
      {"block faults",
       [&] {
         return ops::cuda::launch_cooperative(block_faults_before_grid_barrier, cooperative(4, 64), s, out);
       },
       {"block_faults_before_grid_barrier", "block (2,0,0)", "slot 100"}},
      {"not cooperative",
       [&] {
         ops::cuda::launch_kernel(block_skips_grid_barrier, cooperative(1, 32), s, out);
         return cudaSuccess;
       },
       {"block_skips_grid_barrier", "not cooperative"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.launch(), cudaSuccess) << c.name;
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    const auto faults = sim::take_device_faults();
    ASSERT_EQ(faults.size(), 1u) << c.name;
    for (const std::string& part : c.parts) EXPECT_NE(faults[0].find(part), std::string::npos) << faults[0];
  }
}

}  // namespace
}  // namespace drelix::emulation
