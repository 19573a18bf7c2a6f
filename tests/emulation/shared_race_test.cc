// The shared-memory race check of the emulated device: each kernel below
// shares shared bytes between threads. The racing ones are ordered only by
// what the emulator's schedule happens to give (a warp collective that runs
// once every lane has reached it), or not at all; the ordered one uses every
// synchronisation that orders memory on the hardware. This unit is compiled
// with the check's instrumentation (tests/emulation/CMakeLists.txt).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/sim/grid_launch.h"
#include "backend/sim/shared_races.h"
#include "emulation/parity.h"
#include "ops/common/mbarrier.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace drelix::emulation {

// Lane 1 reads what lane 0 wrote; only a shuffle lies between.
__global__ void shuffle_between_write_and_read(int* out) {
  __shared__ int value;
  if (threadIdx.x == 0) value = 7;
  const int v = __shfl_sync(0xffffffffu, static_cast<int>(threadIdx.x), 0);
  if (threadIdx.x == 1) out[0] = value + v;
}

// Lanes 0 and 1 write one byte.
__global__ void lanes_write_one_byte(int*) {
  [[maybe_unused]] __shared__ unsigned char flag;
  if (threadIdx.x < 2) flag = static_cast<unsigned char>(threadIdx.x);
}

// Lane l writes row l + 1 of two 8 x 8 matrices, then the warp loads them.
__global__ void matrix_load_of_unsynchronised_rows(int* out) {
  __shared__ __align__(16) std::uint16_t rows[16][8];
  const unsigned lane = threadIdx.x;
  if (lane < 16) {
    for (int c = 0; c < 8; ++c) rows[(lane + 1) % 16][c] = static_cast<std::uint16_t>(lane + c);
  }
  std::uint32_t r[2];
  ops::ldmatrix_x2(r, ops::smem_addr(rows[lane % 16]));
  out[lane] = static_cast<int>(r[0] + r[1]);
}

// Lane 0 stages 16 bytes and waits for them; lane 1 reads them after a
// shuffle only.
__global__ void copy_read_by_another_lane(const int* in, int* out) {
  __shared__ __align__(16) int stage[4];
  if (threadIdx.x == 0) {
    ops::cp_async<16>(stage, in);
    ops::cp_commit();
    ops::cp_wait<0>();
  }
  const int v = __shfl_sync(0xffffffffu, 1, 0);
  if (threadIdx.x == 1) out[0] = stage[2] + v;
}

// Lane 1 reads a stage that lane 0 then refills; a shuffle lies between.
__global__ void copy_into_bytes_another_lane_read(const int* in, int* out) {
  __shared__ __align__(16) int stage[4];
  if (threadIdx.x == 1) out[0] = stage[0];
  const int v = __shfl_sync(0xffffffffu, 1, 0);
  if (threadIdx.x == 0) {
    ops::cp_async<16>(stage, in);
    ops::cp_commit();
    ops::cp_wait<0>();
    out[1] = stage[0] + v;
  }
}

// Warp 1 reads what warp 0 wrote; each warp passes a __syncwarp of its own.
__global__ void warps_ordered_by_warp_syncs_only(int* out) {
  __shared__ int value;
  if (threadIdx.x == 0) value = 3;
  __syncwarp();
  if (threadIdx.x == 32) out[0] = value;
}

// Every ordering of the hardware, each between a write and another thread's
// access: __syncwarp, __syncthreads, a named barrier, an mbarrier, a copy's
// wait followed by a __syncwarp; neighbouring bytes of one word written by
// different lanes, one value read by every thread, shared atomics.
__global__ void every_ordering(const int* in, int* out) {
  __shared__ int word[64];
  __shared__ std::uint16_t halves[64];
  __shared__ __align__(16) int stage[64][4];
  __shared__ int counter;
  __shared__ std::uint64_t barrier;
  const unsigned t = threadIdx.x, lane = t % 32, warp = t / 32;
  halves[t] = static_cast<std::uint16_t>(t);
  if (t == 0) {
    counter = 0;
    ops::cta_mbarrier_init(&barrier, 32);
  }
  word[t] = static_cast<int>(t);
  __syncwarp();
  int sum = word[warp * 32 + (lane + 1) % 32] + halves[t ^ 1];
  __syncthreads();
  word[t] = sum;
  ops::named_barrier_sync(1, 64);
  sum += word[(t + 32) % 64];
  __syncthreads();
  atomicAdd(&counter, 1);
  if (warp == 0) {
    word[lane] = 5 * static_cast<int>(lane);
    ops::cta_mbarrier_arrive(&barrier);
  } else {
    ops::cta_mbarrier_wait(&barrier, 0);
    sum += word[31 - lane];
  }
  ops::cp_async<16>(stage[t], in + warp * 128 + lane * 4);
  ops::cp_commit();
  ops::cp_wait<0>();
  __syncwarp();
  sum += stage[warp * 32 + (lane + 3) % 32][lane % 4];
  __syncthreads();
  out[t] = sum + counter;
}

namespace {

class SharedRaceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::set_fault_mode(sim::FaultMode::Record);
    sim::set_copy_landing(sim::CopyLanding::AtWait);
    sim::set_thread_order_seed(0);
    sim::set_shared_race_check(true);
  }
  void TearDown() override {
    sim::set_shared_race_check(false);
    sim::take_device_faults();
    sim::set_fault_mode(sim::FaultMode::Abort);
    sim::set_copy_landing(saved_landing_.landing, saved_landing_.seed);
    sim::set_thread_order_seed(0);
  }
  std::vector<std::string> faults() {
    EXPECT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    return sim::take_device_faults();
  }
  const sim::CopyLandingMode saved_landing_ = sim::copy_landing();
  DeviceBuffers buffers_;
};

TEST_F(SharedRaceCheck, AccessesOrderedOnlyByTheEmulatorsScheduleFaultNamingKernelAndThreads) {
  int* in = buffers_.allocate<int>(256, "in");
  int* out = buffers_.allocate<int>(64, "out");
  struct Case {
    std::function<void()> launch;
    std::vector<std::string> parts;
  };
  const cudaStream_t s = buffers_.stream();
  const std::vector<Case> cases = {
      {[&] { ops::cuda::launch_kernel(shuffle_between_write_and_read, dim3(1), dim3(32), 0, s, out); },
       {"shuffle_between_write_and_read", "shared-memory race on a byte of static shared memory",
        "thread (1,0,0) reads it, thread (0,0,0) wrote it"}},
      {[&] { ops::cuda::launch_kernel(lanes_write_one_byte, dim3(1), dim3(32), 0, s, out); },
       {"lanes_write_one_byte", "thread (1,0,0) writes it, thread (0,0,0) wrote it"}},
      {[&] { ops::cuda::launch_kernel(matrix_load_of_unsynchronised_rows, dim3(1), dim3(32), 0, s, out); },
       {"matrix_load_of_unsynchronised_rows", "thread (1,0,0) reads it, thread (0,0,0) wrote it"}},
      {[&] { ops::cuda::launch_kernel(copy_read_by_another_lane, dim3(1), dim3(32), 0, s, in, out); },
       {"copy_read_by_another_lane", "thread (1,0,0) reads it, thread (0,0,0) copied into it"}},
      {[&] { ops::cuda::launch_kernel(copy_into_bytes_another_lane_read, dim3(1), dim3(32), 0, s, in, out); },
       {"copy_into_bytes_another_lane_read", "thread (0,0,0) copies into it, thread (1,0,0) read it"}},
      {[&] { ops::cuda::launch_kernel(warps_ordered_by_warp_syncs_only, dim3(1), dim3(64), 0, s, out); },
       {"warps_ordered_by_warp_syncs_only", "thread (32,0,0) reads it, thread (0,0,0) wrote it"}},
  };
  for (const Case& c : cases) {
    c.launch();
    const std::vector<std::string> found = faults();
    ASSERT_EQ(found.size(), 1u);
    for (const std::string& part : c.parts) EXPECT_NE(found[0].find(part), std::string::npos) << found[0];
  }
}

TEST_F(SharedRaceCheck, EveryOrderingOfTheHardwarePassesUnderShuffledOrders) {
  int* in = buffers_.allocate<int>(256, "in");
  int* out = buffers_.allocate<int>(64, "out");
  for (int i = 0; i < 256; ++i) in[i] = i;
  std::vector<int> expected(64);
  for (int t = 0; t < 64; ++t) {
    const int lane = t % 32, warp = t / 32;
    int sum = (warp * 32 + (lane + 1) % 32) + (t ^ 1);
    const int other = (t + 32) % 64;
    sum += ((other / 32) * 32 + (other % 32 + 1) % 32) + (other ^ 1);
    if (warp == 1) sum += 5 * (31 - lane);
    sum += in[warp * 128 + ((lane + 3) % 32) * 4 + lane % 4];
    expected[t] = sum + 64;
  }
  for (const std::uint64_t seed : {0ull, 3ull}) {
    sim::set_thread_order_seed(seed);
    sim::set_copy_landing(sim::CopyLanding::Seeded, seed + 1);
    ops::cuda::launch_kernel(every_ordering, dim3(2), dim3(64), 0, buffers_.stream(), in, out);
    const std::vector<std::string> found = faults();
    EXPECT_TRUE(found.empty()) << found.front();
    for (int t = 0; t < 64; ++t) ASSERT_EQ(out[t], expected[t]) << "thread " << t << ", seed " << seed;
  }
}

}  // namespace
}  // namespace drelix::emulation
