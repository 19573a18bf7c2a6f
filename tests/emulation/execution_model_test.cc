// The emulated execution model: block barriers (plain, counting, named),
// warp shuffles and votes with their PTX semantics, atomics across blocks
// running in parallel, asynchronous copies that land only at their wait,
// transaction barriers, register moves between warpgroups, and the faults a
// GPU would report (deadlocks,
// misaligned async copies, out-of-range device indices, a shuffle from a
// lane outside its mask, lanes of one mask at different collectives) naming
// the kernel and the block, never a hang.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/sim/grid_launch.h"
#include "emulation/parity.h"
#include "ops/common/mbarrier.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/pdl.cuh"
#include "ops/common/registers.cuh"
#include "ops/common/warp.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace drelix::emulation {

// Kernels live outside the anonymous namespace: launch faults name them from
// the dynamic symbol table.
__global__ void reverse_through_shared(const int* in, int* out) {
  __shared__ int tile[256];
  tile[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = tile[blockDim.x - 1 - threadIdx.x];
}

__global__ void warp_collectives(int* out) {
  const int lane = static_cast<int>(threadIdx.x % 32);
  int* row = out + threadIdx.x * 8;
  row[0] = __shfl_xor_sync(0xffffffffu, lane, 5);
  row[1] = __shfl_sync(0xffffffffu, lane * 10, 3);
  row[2] = __shfl_up_sync(0xffffffffu, lane, 2);
  row[3] = __shfl_down_sync(0xffffffffu, lane, 4, 8);
  row[4] = static_cast<int>(__ballot_sync(0xffffffffu, lane % 3 == 0));
  row[5] = __all_sync(0xffffffffu, lane < 40);
  row[6] = ops::warp_reduce_sum<32>(lane);
  row[7] = __syncthreads_count(lane % 4 == 0);
}

// Lanes 0-15 and 16-31 of each warp shuffle in two groups of their own, and
// then all together; the block's second warp has only 16 lanes.
__global__ void half_warp_shuffles(int* out) {
  const int lane = static_cast<int>(threadIdx.x % 32);
  const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  const int t = static_cast<int>(threadIdx.x);
  out[t * 2] = __shfl_xor_sync(half, t, 1);
  out[t * 2 + 1] = __shfl_sync(0xffffffffu, t, 3);
}

__global__ void count_blocks(unsigned long long* counter, float* sum) {
  if (threadIdx.x == 0) {
    atomicAdd(counter, 1ull);
    atomicAdd(sum, 0.5f);
  }
}

__global__ void barrier_in_branch(int* out) {
  if (threadIdx.x < 32) __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void shuffle_missing_lane(int* out) {
  if (threadIdx.x != 7) out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1, 1);
}

// Lanes 0-15 shuffle among themselves, but lane 3 names lane 20.
__global__ void shuffle_outside_its_mask(int* out) {
  if (threadIdx.x < 16) out[threadIdx.x] = __shfl_sync(0x0000ffffu, 1, threadIdx.x == 3 ? 20 : 0);
}

// Lanes 0-15 shuffle while lanes 16-31 vote, with one mask.
__global__ void lanes_at_different_collectives(int* out) {
  out[threadIdx.x] =
      threadIdx.x < 16 ? __shfl_xor_sync(0xffffffffu, 1, 1) : static_cast<int>(__ballot_sync(0xffffffffu, 1));
}

__global__ void mbarrier_never_arrived(int* out) {
  __shared__ std::uint64_t barrier;
  if (threadIdx.x == 0) ops::cta_mbarrier_init(&barrier, 2);
  __syncthreads();
  if (threadIdx.x == 0) ops::cta_mbarrier_arrive(&barrier);
  ops::cta_mbarrier_wait(&barrier, 0);
  out[threadIdx.x] = 1;
}

__global__ void mbarrier_handoff(const int* in, int* out) {
  __shared__ std::uint64_t barrier;
  __shared__ int value;
  if (threadIdx.x == 0) ops::cta_mbarrier_init(&barrier, 1);
  __syncthreads();
  if (threadIdx.x == 63) {
    value = in[0] * 3;
    ops::cta_mbarrier_arrive(&barrier);
  }
  ops::cta_mbarrier_wait(&barrier, 0);
  out[threadIdx.x] = value;
}

// Copies 16 bytes per thread into shared memory asynchronously; `wait`
// chooses whether the copy is waited for before it is read.
template <bool Wait>
__global__ void async_copy_tile(const int* in, int* out) {
  int* tile = ops::dynamic_shared<int>();
  ops::cp_async<16>(tile + threadIdx.x * 4, in + threadIdx.x * 4);
  ops::cp_commit();
  if (Wait) ops::cp_wait<0>();
  __syncthreads();
  for (int i = 0; i < 4; ++i) out[threadIdx.x * 4 + i] = tile[(blockDim.x - 1 - threadIdx.x) * 4 + i];
}

__global__ void misaligned_async_copy(const int* in) {
  int* tile = ops::dynamic_shared<int>();
  ops::cp_async<16>(tile, in + 1);
  ops::cp_wait<0>();
}

// Each thread notes (thread, step) in its block's log at every step, in the
// order the threads pass them: a block barrier, a shuffle, exits of every
// third thread, then two waits that are ready at once.
__global__ void note_thread_order(unsigned* log, unsigned* count) {
  const unsigned t = threadIdx.x;
  unsigned* block_log = log + blockIdx.x * 256;
  const auto note = [&](unsigned step) { block_log[atomicAdd(count + blockIdx.x, 1u)] = t * 8 + step; };
  note(0);
  __syncthreads();
  note(1);
  note(2 + (__shfl_xor_sync(0xffffffffu, t, 1) & 1u));
  if (t % 3 == 0) return;
  ops::pdl::wait_for_dependencies();
  note(4);
  ops::pdl::wait_for_dependencies();
  note(5);
}

__global__ void checked_index(const int* table, int* out) {
  out[threadIdx.x] = ops::checked_device_index(table[threadIdx.x], 4, "block table entry");
}

// Warp-specialised register moves in a block of three warpgroups: the first
// gives registers back, the other two take them; with `Greedy` every
// warpgroup takes 232, more than the block holds.
template <bool Greedy>
__global__ void register_moves(int* out) {
  if (!Greedy && threadIdx.x < 128) {
    ops::release_registers<40>();
  } else {
    ops::claim_registers<232>();
  }
  out[threadIdx.x] = 1;
}

// Warp 3 of the first warpgroup skips the move.
__global__ void register_move_missing_warp(int* out) {
  if (threadIdx.x / 32 != 3) ops::release_registers<40>();
  out[threadIdx.x] = 1;
}

// The second warp asks for another count than the first.
__global__ void register_moves_disagree(int* out) {
  if (threadIdx.x < 32) {
    ops::release_registers<40>();
  } else {
    ops::release_registers<48>();
  }
  out[threadIdx.x] = 1;
}

// A decrease to more registers than the warpgroup has (248 in a block of 128).
__global__ void register_decrease_above(int* out) {
  ops::release_registers<256>();
  out[threadIdx.x] = 1;
}

__global__ void register_move_partial_group(int* out) {
  ops::release_registers<40>();
  out[threadIdx.x] = 1;
}

namespace {

class ExecutionModel : public ::testing::Test {
 protected:
  // The model's own tests: threads run in index order and copies land at
  // their waits unless a test says otherwise.
  void SetUp() override {
    sim::set_fault_mode(sim::FaultMode::Record);
    sim::set_copy_landing(sim::CopyLanding::AtWait);
    sim::set_thread_order_seed(0);
  }
  void TearDown() override {
    sim::take_device_faults();
    sim::set_fault_mode(sim::FaultMode::Abort);
    sim::set_copy_landing(saved_landing_.landing, saved_landing_.seed);
    sim::set_thread_order_seed(0);
  }
  std::string only_fault() {
    EXPECT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    const auto faults = sim::take_device_faults();
    EXPECT_EQ(faults.size(), 1u);
    return faults.empty() ? std::string() : faults.front();
  }
  const sim::CopyLandingMode saved_landing_ = sim::copy_landing();
  DeviceBuffers buffers_;
};

TEST_F(ExecutionModel, BarrierOrdersSharedMemoryUnderEverySeed) {
  int* in = buffers_.allocate<int>(512, "in");
  int* out = buffers_.allocate<int>(512, "out");
  for (int i = 0; i < 512; ++i) in[i] = i;
  for (const std::uint64_t seed : {0ull, 1ull, 99ull}) {
    sim::set_thread_order_seed(seed);
    ops::cuda::launch_kernel(reverse_through_shared, dim3(2), dim3(256), 0, buffers_.stream(), in, out);
    ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(out[i], (i / 256) * 256 + 255 - i % 256) << seed;
  }
}

// Parity results and the named mutants' failures follow from the order a
// seed gives the threads: the orders of a block with a partial warp and
// exiting threads stay those the scheduler has always given (with seeded
// copy landing, whole warps also sit rounds out).
TEST_F(ExecutionModel, ThreadOrderOfASeedStaysTheSame) {
  constexpr int kBlocks = 2;
  constexpr int kThreads = 48;
  constexpr unsigned kNotes = kThreads * 3 + (kThreads - kThreads / 3) * 2;
  auto* log = buffers_.allocate<unsigned>(kBlocks * 256, "log");
  auto* count = buffers_.allocate<unsigned>(kBlocks, "count");
  const struct {
    std::uint64_t seed;
    sim::CopyLanding landing;
    std::uint64_t expected;
  } cases[] = {{0, sim::CopyLanding::AtWait, 0x64bd4ad145e8eb25ull},
               {1, sim::CopyLanding::AtWait, 0xab52642797132c0full},
               {99, sim::CopyLanding::AtWait, 0x3f3b258c066a9333ull},
               {1, sim::CopyLanding::Seeded, 0x598ecc4f3e21d053ull}};
  for (const auto& c : cases) {
    sim::set_thread_order_seed(c.seed);
    sim::set_copy_landing(c.landing, 5);
    for (int b = 0; b < kBlocks; ++b) count[b] = 0;
    ops::cuda::launch_kernel(note_thread_order, dim3(kBlocks), dim3(kThreads), 0, buffers_.stream(), log, count);
    ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    std::uint64_t hash = 14695981039346656037ull;
    for (int b = 0; b < kBlocks; ++b) {
      ASSERT_EQ(count[b], kNotes) << c.seed;
      for (unsigned i = 0; i < kNotes; ++i) hash = (hash ^ log[b * 256 + i]) * 1099511628211ull;
    }
    EXPECT_EQ(hash, c.expected) << "seed " << c.seed;
  }
}

TEST_F(ExecutionModel, WarpCollectivesFollowThePtxSemantics) {
  int* out = buffers_.allocate<int>(64 * 8, "out");
  ops::cuda::launch_kernel(warp_collectives, dim3(1), dim3(64), 0, buffers_.stream(), out);
  ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
  unsigned every_third = 0;
  for (int lane = 0; lane < 32; lane += 3) every_third |= 1u << lane;
  for (int t = 0; t < 64; ++t) {
    const int lane = t % 32;
    const int* row = out + t * 8;
    EXPECT_EQ(row[0], lane ^ 5) << t;
    EXPECT_EQ(row[1], 30) << t;
    EXPECT_EQ(row[2], lane < 2 ? lane : lane - 2) << t;  // below the segment: own value
    EXPECT_EQ(row[3], lane % 8 + 4 >= 8 ? lane : lane + 4) << t;
    EXPECT_EQ(static_cast<unsigned>(row[4]), every_third) << t;
    EXPECT_EQ(row[5], 1) << t;
    if (lane == 0) {
      EXPECT_EQ(row[6], 31 * 32 / 2) << t;
    }
    EXPECT_EQ(row[7], 16) << t;
  }
}

TEST_F(ExecutionModel, SubWarpGroupsAndPartialWarpsMeetOnlyTheirOwnLanes) {
  int* out = buffers_.allocate<int>(48 * 2, "out");
  for (const std::uint64_t seed : {0ull, 1ull, 99ull}) {
    sim::set_thread_order_seed(seed);
    ops::cuda::launch_kernel(half_warp_shuffles, dim3(1), dim3(48), 0, buffers_.stream(), out);
    ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    for (int t = 0; t < 48; ++t) {
      EXPECT_EQ(out[t * 2], t ^ 1) << t << " seed " << seed;
      EXPECT_EQ(out[t * 2 + 1], t / 32 * 32 + 3) << t << " seed " << seed;
    }
  }
  EXPECT_TRUE(sim::take_device_faults().empty());
}

TEST_F(ExecutionModel, AtomicsCountEveryBlockOfAParallelGrid) {
  auto* counter = buffers_.allocate<unsigned long long>(1, "counter");
  auto* sum = buffers_.allocate<float>(1, "sum");
  ops::cuda::launch_kernel(count_blocks, dim3(37, 3, 2), dim3(64), 0, buffers_.stream(), counter, sum);
  ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
  EXPECT_EQ(*counter, 37u * 3u * 2u);
  EXPECT_EQ(*sum, 0.5f * 37 * 3 * 2);
}

TEST_F(ExecutionModel, AsyncCopiesLandAtTheirWaitAndNeverBefore) {
  int* in = buffers_.allocate<int>(256, "in");
  int* out = buffers_.allocate<int>(256, "out");
  for (int i = 0; i < 256; ++i) in[i] = i + 1;
  ops::cuda::launch_kernel(async_copy_tile<true>, dim3(1), dim3(64), 1024, buffers_.stream(), in, out);
  ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t * 4], (63 - t) * 4 + 1);
  ops::cuda::launch_kernel(async_copy_tile<false>, dim3(1), dim3(64), 1024, buffers_.stream(), in, out);
  ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
  EXPECT_EQ(out[0], -1);  // never-written shared memory reads as all ones
}

TEST_F(ExecutionModel, TransactionBarrierHandsDataOver) {
  int* in = buffers_.allocate<int>(1, "in");
  int* out = buffers_.allocate<int>(64, "out");
  in[0] = 14;
  sim::set_thread_order_seed(7);
  ops::cuda::launch_kernel(mbarrier_handoff, dim3(1), dim3(64), 0, buffers_.stream(), in, out);
  ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], 42) << t;
}

TEST_F(ExecutionModel, WarpgroupsMoveRegistersWithinTheBlocksPool) {
  int* out = buffers_.allocate<int>(384, "out");
  for (const std::uint64_t seed : {0ull, 1ull, 99ull}) {
    sim::set_thread_order_seed(seed);
    ops::cuda::launch_kernel(register_moves<false>, dim3(2), dim3(384), 0, buffers_.stream(), out);
    ASSERT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    EXPECT_TRUE(sim::take_device_faults().empty()) << seed;
  }
  for (int t = 0; t < 384; ++t) EXPECT_EQ(out[t], 1) << t;
}

TEST_F(ExecutionModel, FaultsNameTheKernelAndTheBlockInsteadOfHanging) {
  int* data = buffers_.allocate<int>(256, "data");
  for (int i = 0; i < 64; ++i) data[i] = i % 4;
  data[5] = 4;
  struct Case {
    std::function<void()> launch;
    std::vector<std::string> parts;
  };
  const cudaStream_t s = buffers_.stream();
  const std::vector<Case> cases = {
      {[&] { ops::cuda::launch_kernel(barrier_in_branch, dim3(2, 2), dim3(64), 0, s, data); },
       {"barrier_in_branch", "block (", "deadlock", "barrier 0 (32 of 64 threads arrived)",
        "32 threads exited"}},
      {[&] { ops::cuda::launch_kernel(shuffle_missing_lane, dim3(1), dim3(32), 0, s, data); },
       {"shuffle_missing_lane", "warp collective of warp 0 with mask 0xffffffff"}},
      {[&] { ops::cuda::launch_kernel(shuffle_outside_its_mask, dim3(1), dim3(32), 0, s, data + 128); },
       {"shuffle_outside_its_mask", "thread (",
        "warp shuffle: lane 3 reads lane 20, outside its mask 0xffff"}},
      {[&] { ops::cuda::launch_kernel(lanes_at_different_collectives, dim3(1), dim3(32), 0, s, data + 128); },
       {"lanes_at_different_collectives", "lanes of warp 0 meet at different collectives"}},
      {[&] { ops::cuda::launch_kernel(mbarrier_never_arrived, dim3(1), dim3(32), 0, s, data); },
       {"mbarrier_never_arrived", "a wait that can never complete (mbarrier phase wait)"}},
      {[&] { ops::cuda::launch_kernel(misaligned_async_copy, dim3(1), dim3(1), 64, s, data); },
       {"misaligned_async_copy", "misaligned address for an asynchronous copy's source of 16 bytes"}},
      {[&] { ops::cuda::launch_kernel(checked_index, dim3(1), dim3(32), 0, s, data, data + 64); },
       {"checked_index", "thread (5,0,0): block table entry 4 is outside [0, 4)"}},
      {[&] { ops::cuda::launch_kernel(register_moves<true>, dim3(1), dim3(384), 0, s, data); },
       {"register_moves", "a wait that can never complete (setmaxnreg.inc)"}},
      {[&] { ops::cuda::launch_kernel(register_move_missing_warp, dim3(1), dim3(128), 0, s, data); },
       {"register_move_missing_warp", "deadlock", "setmaxnreg.dec", "32 threads exited"}},
      {[&] { ops::cuda::launch_kernel(register_moves_disagree, dim3(1), dim3(128), 0, s, data); },
       {"register_moves_disagree", "setmaxnreg.dec 48 of warpgroup 0 meets setmaxnreg.dec 40"}},
      {[&] { ops::cuda::launch_kernel(register_decrease_above, dim3(1), dim3(128), 0, s, data); },
       {"register_decrease_above", "setmaxnreg.dec 256 of warpgroup 0 is above its 248 registers"}},
      {[&] { ops::cuda::launch_kernel(register_move_partial_group, dim3(1), dim3(96), 0, s, data); },
       {"register_move_partial_group", "setmaxnreg.dec needs whole warpgroups; the block has 96 threads"}},
  };
  for (const Case& c : cases) {
    c.launch();
    const std::string fault = only_fault();
    for (const std::string& part : c.parts) EXPECT_NE(fault.find(part), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace drelix::emulation
