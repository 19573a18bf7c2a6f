// Named mutants: each kernel below comes in its correct form and a mutant
// with one classic fault. The correct form must match the host reference;
// the mutant must fail the same parity check, which shows that emulation
// catches the fault class: a reduction missing its barrier (under shuffled
// thread order), an off-by-one tile row, a wrong lane-to-fragment mapping in
// an MMA, an asynchronous copy read before its wait, a pipeline stage
// refilled while other threads still read it (under early copy landing),
// a value two warps exchange through shared memory read before the
// partner's barrier (under drifting warps), and a copy stage refilled while
// the warp's other lanes may still read it, ordered only by the warp's
// MMAs (under the shared-memory race check, backend/sim/shared_races.h: this
// unit is compiled with its instrumentation).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/grid_launch.h"
#include "backend/sim/shared_races.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/kernel/block_reduce.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace drelix::emulation {

enum class Form { Correct, Mutant };

// Sum of 256 values per block. The mutant drops the barrier between the
// warps' partial sums and their final reduction.
template <Form F>
__global__ void block_sum_kernel(const float* in, float* out) {
  __shared__ float scratch[8];
  const float v = in[blockIdx.x * 256 + threadIdx.x];
  if constexpr (F == Form::Correct) {
    const float total = ops::kernel::block_sum<256>(v, scratch);
    if (threadIdx.x == 0) out[blockIdx.x] = total;
  } else {
    const float partial = ops::kernel::warp_sum(v);
    if (threadIdx.x % 32 == 0) scratch[threadIdx.x / 32] = partial;
    const float total = ops::kernel::warp_sum(threadIdx.x % 32 < 8 ? scratch[threadIdx.x % 32] : 0.0f);
    if (threadIdx.x == 0) out[blockIdx.x] = total;
  }
}

// Transpose of a rows x 32 matrix through a 32 x 32 shared tile, 32 x 8
// threads. The mutant loads tile row r from source row r + 1.
template <Form F>
__global__ void tile_transpose_kernel(const float* in, float* out, int rows) {
  __shared__ float tile[32][33];
  const int base = static_cast<int>(blockIdx.x) * 32;
  for (int r = static_cast<int>(threadIdx.y); r < 32; r += 8) {
    const int row = base + r + (F == Form::Mutant ? 1 : 0);
    tile[r][threadIdx.x] = row < rows ? in[row * 32 + threadIdx.x] : 0.0f;
  }
  __syncthreads();
  for (int c = static_cast<int>(threadIdx.y); c < 32; c += 8) {
    if (base + static_cast<int>(threadIdx.x) < rows)
      out[c * rows + base + threadIdx.x] = tile[threadIdx.x][c];
  }
}

// D (16 x 8, FP32) = A (16 x 16, BF16 row-major) x B (16 x 8, BF16
// row-major) by one warp: ldmatrix x4 for A, transposed x2 for B, one MMA.
// The mutant hands ldmatrix the rows of A in the wrong lane order, so the
// second and third A registers trade places.
template <Form F>
__global__ void mma_tile_kernel(const std::uint16_t* a, const std::uint16_t* b, float* d) {
  __shared__ __align__(16) std::uint16_t sa[16 * 16];
  __shared__ __align__(16) std::uint16_t sb[16 * 8];
  const unsigned lane = threadIdx.x;
  for (unsigned i = lane; i < 256; i += 32) sa[i] = a[i];
  for (unsigned i = lane; i < 128; i += 32) sb[i] = b[i];
  __syncwarp();
  const unsigned a_row = F == Form::Correct ? lane % 16 : lane % 8 + (lane / 16) * 8;
  const unsigned a_col = F == Form::Correct ? (lane / 16) * 8 : ((lane / 8) % 2) * 8;
  std::uint32_t ra[4];
  std::uint32_t rb[2];
  ops::ldmatrix_x4(ra, ops::smem_addr(sa + a_row * 16 + a_col));
  ops::ldmatrix_x2_t(rb, ops::smem_addr(sb + (lane % 16) * 8));
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  ops::mma_bf16(acc, ra, rb);
  const unsigned g = lane / 4;
  const unsigned q = lane % 4;
  for (unsigned j = 0; j < 4; ++j) d[(g + 8 * (j / 2)) * 8 + 2 * q + j % 2] = acc[j];
}

// Sum of each thread's 16-byte chunk staged through shared memory by an
// asynchronous copy; the mutant reads the chunk without waiting.
template <Form F>
__global__ void async_stage_kernel(const int* in, int* out) {
  int* tile = ops::dynamic_shared<int>();
  ops::cp_async<16>(tile + threadIdx.x * 4, in + (blockIdx.x * blockDim.x + threadIdx.x) * 4);
  ops::cp_commit();
  if constexpr (F == Form::Correct) ops::cp_wait<0>();
  int sum = 0;
  for (int i = 0; i < 4; ++i) sum += tile[threadIdx.x * 4 + i];
  out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

// Sums of tiles of 64 x 4 ints streamed through two shared stages by
// asynchronous copies, 64 threads; each thread sums another thread's chunk.
// The mutant drops the barrier that keeps a stage from being refilled while
// other threads still read it.
template <Form F>
__global__ void double_buffer_kernel(const int* in, int* out, int tiles) {
  int* stages = ops::dynamic_shared<int>();
  const unsigned chunk = (threadIdx.x + 17) % 64;
  ops::cp_async<16>(stages + threadIdx.x * 4, in + threadIdx.x * 4);
  ops::cp_commit();
  int sum = 0;
  for (int t = 0; t < tiles; ++t) {
    if (t + 1 < tiles) {
      ops::cp_async<16>(stages + ((t + 1) % 2) * 256 + threadIdx.x * 4, in + (t + 1) * 256 + threadIdx.x * 4);
    }
    ops::cp_commit();
    ops::cp_wait<1>();
    __syncthreads();
    for (int i = 0; i < 4; ++i) sum += stages[(t % 2) * 256 + chunk * 4 + i];
    if constexpr (F == Form::Correct) __syncthreads();
  }
  out[threadIdx.x] = sum;
}

// Running maxima of 16 rows over pages of 16 x 64 values, as an attention
// kernel's two key halves exchange them: warp `half` holds columns
// 32 half.. of every row, lane (g, q) rows g and g + 8 and eight columns
// 32 half + 8 q... Per page each lane reduces its rows over its quad and
// lane q = 0 publishes the half's maximum of row g, then of row g + 8; after
// named barrier 1 every lane reads both halves of row g, takes the running
// maximum and counts its own values at it (a quad sum), then row g + 8;
// a second barrier keeps the next page from overwriting them. The mutant
// drops the first barrier. Each row's reads come at least one warp
// collective after the partner's write when the warps move in step, so only
// warps drifting apart expose it.
template <Form F>
__global__ void half_maxima_kernel(const float* values, float* out, int pages) {
  __shared__ float half_max[2][16];
  const int half = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int g = lane / 4, q = lane % 4;
  float m[2] = {-INFINITY, -INFINITY};
  for (int p = 0; p < pages; ++p) {
    float x[2][8];
    for (int hf = 0; hf < 2; ++hf) {
      const int r = g + 8 * hf;
      float tile = -INFINITY;
      for (int c = 0; c < 8; ++c) {
        x[hf][c] = values[(p * 16 + r) * 64 + 32 * half + 8 * q + c];
        tile = fmaxf(tile, x[hf][c]);
      }
      tile = fmaxf(tile, __shfl_xor_sync(0xffffffffu, tile, 1));
      tile = fmaxf(tile, __shfl_xor_sync(0xffffffffu, tile, 2));
      if (q == 0) half_max[half][r] = tile;
    }
    if constexpr (F == Form::Correct) ops::named_barrier_sync(1, 64);
    for (int hf = 0; hf < 2; ++hf) {
      const int r = g + 8 * hf;
      m[hf] = fmaxf(m[hf], fmaxf(half_max[0][r], half_max[1][r]));
      float hits = 0.0f;
      for (int c = 0; c < 8; ++c) hits += x[hf][c] == m[hf] ? 1.0f : 0.0f;
      hits += __shfl_xor_sync(0xffffffffu, hits, 1);
      hits += __shfl_xor_sync(0xffffffffu, hits, 2);
      if (q == 0) {
        out[((p * 16 + r) * 2 + half) * 2] = m[hf];
        out[((p * 16 + r) * 2 + half) * 2 + 1] = hits;
      }
    }
    ops::named_barrier_sync(1, 64);
  }
}

// One warp's K walk of the top-k k-split producer: D (16 rows x 8 columns,
// FP32) = codes (16 x K, int8 entering the BF16 MMA exactly) x hidden (K x
// 8 BF16, each column's K values contiguous), K in 32-value chunks staged in
// two buffers by the lanes' own asynchronous copies; the A fragments read
// codes other lanes copied, the B fragments come by ldmatrix. The mutant
// drops the __syncwarp after a chunk's MMAs that frees its buffer for the
// copies two chunks on. Every lane's reads of a chunk come before the
// warp's last MMA of it, which the emulator runs only once every lane has
// reached it, so the mutant's results are right under every schedule; on
// the hardware an MMA orders no memory, and only the race check sees the
// refill unordered with the other lanes' reads.
template <Form F>
__global__ void ksplit_walk_kernel(const std::int8_t* codes, const std::uint16_t* hidden, float* d, int k) {
  constexpr int kChunk = 32, kPitch = kChunk + 8, kRawBytes = 16 * kChunk;
  __shared__ __align__(16) unsigned char staging[2][kRawBytes + 8 * kPitch * 2];
  const int lane = static_cast<int>(threadIdx.x) % 32, g = lane / 4, q = lane % 4;
  const int chunks = k / kChunk;
  const auto issue = [&](unsigned char* buffer, int chunk) {
    const int k0 = chunk * kChunk;
    ops::cp_async<16, ops::Cache::L2Only>(buffer + (lane / 2) * kChunk + (lane % 2) * 16,
                                          codes + (lane / 2) * k + k0 + (lane % 2) * 16);
    auto* h = reinterpret_cast<std::uint16_t*>(buffer + kRawBytes);
    ops::cp_async<16>(h + (lane / 4) * kPitch + (lane % 4) * 8,
                      hidden + (lane / 4) * k + k0 + (lane % 4) * 8);
    ops::cp_commit();
  };
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  issue(staging[0], 0);
  for (int chunk = 0; chunk < chunks; ++chunk) {
    const int b = chunk % 2;
    if (chunk + 1 < chunks) {
      issue(staging[b ^ 1], chunk + 1);
      ops::cp_wait<1>();
    } else {
      ops::cp_wait<0>();
    }
    __syncwarp();  // every lane's copies of the chunk have landed
    const unsigned char* raw = staging[b];
    const auto* h = reinterpret_cast<const std::uint16_t*>(raw + kRawBytes);
    for (int kk = 0; kk < kChunk; kk += 16) {
      std::uint32_t a[4];
      for (int j = 0; j < 4; ++j) {
        const unsigned char* pair = raw + (g + 8 * (j % 2)) * kChunk + kk + 2 * q + 8 * (j / 2);
        a[j] =
            static_cast<std::uint32_t>(float_to_bf16(static_cast<float>(static_cast<std::int8_t>(pair[0])))) |
            (static_cast<std::uint32_t>(float_to_bf16(static_cast<float>(static_cast<std::int8_t>(pair[1]))))
             << 16);
      }
      std::uint32_t bb[2];
      ops::ldmatrix_x2(bb, ops::smem_addr(h + (lane % 8) * kPitch + kk + (lane / 8) % 2 * 8));
      ops::mma_bf16(acc, a, bb);
    }
    if constexpr (F == Form::Correct) __syncwarp();  // the buffer is free for the copies two chunks on
  }
  for (int j = 0; j < 4; ++j) d[(g + 8 * (j / 2)) * 8 + 2 * q + j % 2] = acc[j];
}

namespace {

class Mutants : public ::testing::Test {
 protected:
  // Threads run in index order and copies land at their waits unless a
  // test says otherwise.
  void SetUp() override {
    sim::set_copy_landing(sim::CopyLanding::AtWait);
    sim::set_thread_order_seed(0);
  }
  void TearDown() override {
    sim::set_shared_race_check(false);
    sim::set_fault_mode(sim::FaultMode::Abort);
    sim::set_thread_order_seed(0);
    sim::set_copy_landing(saved_landing_.landing, saved_landing_.seed);
  }
  const sim::CopyLandingMode saved_landing_ = sim::copy_landing();
  // Fraction-free comparison: every reference value below is exact.
  template <typename T>
  static bool same(const std::vector<T>& expected, const T* actual) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!(expected[i] == actual[i])) return false;
    }
    return true;
  }
  DeviceBuffers buffers_;
};

TEST_F(Mutants, ReductionWithoutItsBarrierFailsUnderShuffledOrder) {
  constexpr int kBlocks = 8;
  float* in = buffers_.allocate<float>(kBlocks * 256, "in");
  float* out = buffers_.allocate<float>(kBlocks, "out");
  std::vector<float> expected(kBlocks, 0.0f);
  for (int i = 0; i < kBlocks * 256; ++i) {
    in[i] = static_cast<float>(i % 97);
    expected[i / 256] += in[i];
  }
  const cudaStream_t s = buffers_.stream();
  for (const std::uint64_t seed : {1ull, 2ull, 3ull}) {
    sim::set_thread_order_seed(seed);
    ops::cuda::launch_kernel(block_sum_kernel<Form::Correct>, dim3(kBlocks), dim3(256), 0, s, in, out);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_TRUE(same(expected, out)) << "seed " << seed;
    ops::cuda::launch_kernel(block_sum_kernel<Form::Mutant>, dim3(kBlocks), dim3(256), 0, s, in, out);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_FALSE(same(expected, out)) << "seed " << seed;
  }
}

TEST_F(Mutants, OffByOneTileRowFails) {
  constexpr int kRows = 80;
  float* in = buffers_.allocate<float>(kRows * 32, "in");
  float* out = buffers_.allocate<float>(kRows * 32, "out");
  std::vector<float> expected(kRows * 32);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < 32; ++c) {
      in[r * 32 + c] = static_cast<float>(r * 100 + c);
      expected[c * kRows + r] = in[r * 32 + c];
    }
  }
  const cudaStream_t s = buffers_.stream();
  ops::cuda::launch_kernel(tile_transpose_kernel<Form::Correct>, dim3(3), dim3(32, 8), 0, s, in, out, kRows);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_TRUE(same(expected, out));
  ops::cuda::launch_kernel(tile_transpose_kernel<Form::Mutant>, dim3(3), dim3(32, 8), 0, s, in, out, kRows);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_FALSE(same(expected, out));
}

TEST_F(Mutants, WrongLaneToFragmentMappingInAnMmaFails) {
  auto* a = buffers_.allocate<std::uint16_t>(256, "a");
  auto* b = buffers_.allocate<std::uint16_t>(128, "b");
  float* d = buffers_.allocate<float>(128, "d");
  // Small integers: every product and sum is exact in single precision.
  for (int i = 0; i < 256; ++i) a[i] = float_to_bf16(static_cast<float>((i * 7) % 11 - 5));
  for (int i = 0; i < 128; ++i) b[i] = float_to_bf16(static_cast<float>((i * 5) % 13 - 6));
  std::vector<float> expected(128, 0.0f);
  for (int m = 0; m < 16; ++m) {
    for (int n = 0; n < 8; ++n) {
      for (int k = 0; k < 16; ++k)
        expected[m * 8 + n] += bf16_to_float(a[m * 16 + k]) * bf16_to_float(b[k * 8 + n]);
    }
  }
  const cudaStream_t s = buffers_.stream();
  ops::cuda::launch_kernel(mma_tile_kernel<Form::Correct>, dim3(1), dim3(32), 0, s, a, b, d);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_TRUE(same(expected, d));
  ops::cuda::launch_kernel(mma_tile_kernel<Form::Mutant>, dim3(1), dim3(32), 0, s, a, b, d);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_FALSE(same(expected, d));
}

TEST_F(Mutants, AsyncCopyReadBeforeItsWaitFails) {
  constexpr int kThreads = 64;
  int* in = buffers_.allocate<int>(2 * kThreads * 4, "in");
  int* out = buffers_.allocate<int>(2 * kThreads, "out");
  std::vector<int> expected(2 * kThreads, 0);
  for (int i = 0; i < 2 * kThreads * 4; ++i) {
    in[i] = i * 3 + 1;
    expected[i / 4] += in[i];
  }
  const cudaStream_t s = buffers_.stream();
  ops::cuda::launch_kernel(async_stage_kernel<Form::Correct>, dim3(2), dim3(kThreads), kThreads * 16, s, in,
                           out);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_TRUE(same(expected, out));
  ops::cuda::launch_kernel(async_stage_kernel<Form::Mutant>, dim3(2), dim3(kThreads), kThreads * 16, s, in,
                           out);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_FALSE(same(expected, out));
  // Copies landing at seeded points still leave some unlanded at the read.
  sim::set_copy_landing(sim::CopyLanding::Seeded, 5);
  ops::cuda::launch_kernel(async_stage_kernel<Form::Mutant>, dim3(2), dim3(kThreads), kThreads * 16, s, in,
                           out);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_FALSE(same(expected, out));
}

TEST_F(Mutants, StageRefilledBeforeItsReadersPassABarrierFailsWhenCopiesLandEarly) {
  constexpr int kTiles = 5;
  int* in = buffers_.allocate<int>(kTiles * 256, "in");
  int* out = buffers_.allocate<int>(64, "out");
  std::vector<int> expected(64, 0);
  for (int i = 0; i < kTiles * 256; ++i) in[i] = i * 7 + 3;
  for (int thread = 0; thread < 64; ++thread) {
    for (int t = 0; t < kTiles; ++t) {
      for (int i = 0; i < 4; ++i) expected[thread] += in[t * 256 + ((thread + 17) % 64) * 4 + i];
    }
  }
  const cudaStream_t s = buffers_.stream();
  struct Mode {
    sim::CopyLanding landing;
    std::uint64_t copy_seed;
    std::uint64_t order_seed;
  };
  const Mode modes[] = {{sim::CopyLanding::AtIssue, 0, 0},
                        {sim::CopyLanding::Seeded, 1, 0},
                        {sim::CopyLanding::Seeded, 2, 9},
                        {sim::CopyLanding::Seeded, 3, 10}};
  for (const Mode& mode : modes) {
    sim::set_copy_landing(mode.landing, mode.copy_seed);
    sim::set_thread_order_seed(mode.order_seed);
    ops::cuda::launch_kernel(double_buffer_kernel<Form::Correct>, dim3(1), dim3(64), 2 * 256 * 4, s, in, out,
                             kTiles);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_TRUE(same(expected, out)) << "copy seed " << mode.copy_seed;
    ops::cuda::launch_kernel(double_buffer_kernel<Form::Mutant>, dim3(1), dim3(64), 2 * 256 * 4, s, in, out,
                             kTiles);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_FALSE(same(expected, out)) << "copy seed " << mode.copy_seed;
  }
}

TEST_F(Mutants, MaximaExchangedBetweenWarpsWithoutTheirBarrierFailWhenWarpsDrift) {
  constexpr int kPages = 16;
  float* values = buffers_.allocate<float>(kPages * 16 * 64, "values");
  float* out = buffers_.allocate<float>(kPages * 16 * 4, "out");
  // Each page's values lie above the last page's, so a stale maximum is
  // always too small; the halves' maxima differ from row to row.
  std::vector<float> expected(kPages * 16 * 4);
  for (int p = 0; p < kPages; ++p) {
    for (int r = 0; r < 16; ++r) {
      float row_max = -INFINITY;
      for (int c = 0; c < 64; ++c) {
        const float v = static_cast<float>(64 * p + (r * 37 + c * 11 + p * 5) % 61);
        values[(p * 16 + r) * 64 + c] = v;
        row_max = std::max(row_max, v);
      }
      for (int half = 0; half < 2; ++half) {
        float hits = 0.0f;
        for (int c = 32 * half; c < 32 * half + 32; ++c)
          hits += values[(p * 16 + r) * 64 + c] == row_max ? 1 : 0;
        expected[((p * 16 + r) * 2 + half) * 2] = row_max;
        expected[((p * 16 + r) * 2 + half) * 2 + 1] = hits;
      }
    }
  }
  const cudaStream_t s = buffers_.stream();
  for (const std::uint64_t seed : {1ull, 2ull, 3ull}) {
    sim::set_copy_landing(sim::CopyLanding::Seeded, seed);
    ops::cuda::launch_kernel(half_maxima_kernel<Form::Correct>, dim3(1), dim3(64), 0, s, values, out, kPages);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_TRUE(same(expected, out)) << "seed " << seed;
    ops::cuda::launch_kernel(half_maxima_kernel<Form::Mutant>, dim3(1), dim3(64), 0, s, values, out, kPages);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_FALSE(same(expected, out)) << "seed " << seed;
  }
}

TEST_F(Mutants, KsplitStageRefilledWithoutTheWarpsSyncFailsTheSharedRaceCheck) {
  constexpr int kK = 128;
  auto* codes = buffers_.allocate<std::int8_t>(16 * kK, "codes");
  auto* hidden = buffers_.allocate<std::uint16_t>(8 * kK, "hidden");
  float* d = buffers_.allocate<float>(128, "d");
  // Small integers: every product and sum is exact in single precision.
  for (int i = 0; i < 16 * kK; ++i) codes[i] = static_cast<std::int8_t>((i * 7) % 15 - 7);
  for (int i = 0; i < 8 * kK; ++i) hidden[i] = float_to_bf16(static_cast<float>((i * 5) % 9 - 4));
  std::vector<float> expected(128, 0.0f);
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 8; ++c) {
      for (int e = 0; e < kK; ++e)
        expected[r * 8 + c] += static_cast<float>(codes[r * kK + e]) * bf16_to_float(hidden[c * kK + e]);
    }
  }
  const cudaStream_t s = buffers_.stream();
  const auto run = [&](bool mutant) {
    if (mutant) {
      ops::cuda::launch_kernel(ksplit_walk_kernel<Form::Mutant>, dim3(1), dim3(32), 0, s, codes, hidden, d,
                               kK);
    } else {
      ops::cuda::launch_kernel(ksplit_walk_kernel<Form::Correct>, dim3(1), dim3(32), 0, s, codes, hidden, d,
                               kK);
    }
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    return sim::take_device_faults();
  };
  sim::set_fault_mode(sim::FaultMode::Record);
  for (const std::uint64_t seed : {1ull, 2ull}) {
    sim::set_copy_landing(sim::CopyLanding::Seeded, seed);
    sim::set_thread_order_seed(seed);
    // Without the check the mutant passes: the emulator's MMAs keep the lanes together.
    EXPECT_TRUE(run(true).empty());
    EXPECT_TRUE(same(expected, d)) << "seed " << seed;
    sim::set_shared_race_check(true);
    const std::vector<std::string> correct = run(false);
    EXPECT_TRUE(correct.empty()) << correct.front();
    EXPECT_TRUE(same(expected, d)) << "seed " << seed;
    const std::vector<std::string> mutant = run(true);
    sim::set_shared_race_check(false);
    ASSERT_EQ(mutant.size(), 1u) << "seed " << seed;
    EXPECT_NE(mutant[0].find("ksplit_walk_kernel"), std::string::npos) << mutant[0];
    EXPECT_NE(mutant[0].find("copies into it"), std::string::npos) << mutant[0];
    EXPECT_NE(mutant[0].find("read it"), std::string::npos) << mutant[0];
  }
}

// The mutants that only a shuffled order, early copies or drifting warps
// expose fail the race check under the schedule that hides them (index
// order, copies landing at their waits); their correct forms pass it.
TEST_F(Mutants, ScheduleDependentMutantsFailTheSharedRaceCheckUnderAnySchedule) {
  float* in = buffers_.allocate<float>(8 * 256, "in");
  float* out = buffers_.allocate<float>(16 * 16 * 4, "out");
  int* ints = buffers_.allocate<int>(5 * 256, "ints");
  int* sums = buffers_.allocate<int>(64, "sums");
  const cudaStream_t s = buffers_.stream();
  struct Case {
    const char* kernel;
    std::function<void(Form)> launch;
  };
  const Case cases[] = {
      {"block_sum_kernel",
       [&](Form f) {
         ops::cuda::launch_kernel(
             f == Form::Correct ? block_sum_kernel<Form::Correct> : block_sum_kernel<Form::Mutant>, dim3(2),
             dim3(256), 0, s, in, out);
       }},
      {"double_buffer_kernel",
       [&](Form f) {
         ops::cuda::launch_kernel(
             f == Form::Correct ? double_buffer_kernel<Form::Correct> : double_buffer_kernel<Form::Mutant>,
             dim3(1), dim3(64), 2 * 256 * 4, s, ints, sums, 5);
       }},
      {"half_maxima_kernel",
       [&](Form f) {
         ops::cuda::launch_kernel(
             f == Form::Correct ? half_maxima_kernel<Form::Correct> : half_maxima_kernel<Form::Mutant>,
             dim3(1), dim3(64), 0, s, in, out, 2);
       }},
  };
  sim::set_fault_mode(sim::FaultMode::Record);
  sim::set_shared_race_check(true);
  for (const Case& c : cases) {
    c.launch(Form::Correct);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    const std::vector<std::string> correct = sim::take_device_faults();
    EXPECT_TRUE(correct.empty()) << correct.front();
    c.launch(Form::Mutant);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    const std::vector<std::string> mutant = sim::take_device_faults();
    ASSERT_FALSE(mutant.empty()) << c.kernel;
    EXPECT_NE(mutant[0].find(c.kernel), std::string::npos) << mutant[0];
    EXPECT_NE(mutant[0].find("shared-memory race"), std::string::npos) << mutant[0];
  }
}

}  // namespace
}  // namespace drelix::emulation
