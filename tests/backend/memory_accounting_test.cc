// Memory accounting of the emulated device, on kernels whose traffic is known
// exactly: every element read twice (the requested bytes double, the DRAM
// bytes do not), a warp striding across rows (a sector per lane and access,
// each sector requested once per element it holds), a vector load (one
// access, however the host compiler splits it), a cp.async copy (its bytes,
// and its source sectors as a warp-wide read) and a bulk tensor copy (its
// box's bytes, the sectors of its rows inside the tensor). Built only in the
// accounting tree (scripts/build.sh accounting).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ops/common/mbarrier.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/tma.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace drelix::sim {
namespace {

__global__ void read_twice(const float* in, float* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const float first = in[i];
  __syncthreads();  // the second read is a load of its own
  out[i] = first + in[i];
}

// One warp: lane r sums row r of a [32][kCols] matrix, column by column.
constexpr int kCols = 64;
__global__ void sum_rows(const float* matrix, float* out) {
  const unsigned row = threadIdx.x;
  float sum = 0.0f;
  for (int col = 0; col < kCols; ++col) sum += matrix[row * kCols + col];
  out[row] = sum;
}

// One warp: lane l loads the 16 bytes of vector l and stores their sum; the
// host compiler reads the vector's fields apart, the device in one load.
__global__ void sum_vectors(const uint4* in, unsigned* out) {
  const uint4 v = ops::load_vec<uint4>(in + threadIdx.x);
  out[threadIdx.x] = v.x + v.y + v.z + v.w;
}

// One warp copies 16 bytes per lane into shared memory, then stores them;
// lane 0 also runs one BF16 MMA of zeros.
__global__ void async_copy(const uint4* in, uint4* out) {
  uint4* tile = ops::dynamic_shared<uint4>();
  ops::cp_async<16>(&tile[threadIdx.x], &in[threadIdx.x]);
  ops::cp_commit();
  ops::cp_wait<0>();
  __syncwarp();
  out[threadIdx.x] = tile[threadIdx.x];
  float d[4] = {};
  const std::uint32_t a[4] = {};
  const std::uint32_t b[2] = {};
  ops::mma_bf16(d, a, b);
}

// Thread 0 copies a box of 8 rows of 64 BF16 values from row 0 of a
// 5-row tensor: 3 of its rows lie outside and are zero-filled.
__global__ void box_copy(const __grid_constant__ ops::TensorMap map) {
  __shared__ std::uint64_t barrier;
  auto* tile = ops::tma_dynamic_shared<std::uint16_t>();
  if (threadIdx.x == 0) {
    ops::cta_mbarrier_init(&barrier, 1);
    ops::cta_mbarrier_fence_init();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    ops::cta_mbarrier_arrive_expect_tx(&barrier, 8 * 64 * 2);
    ops::tma_load_2d(tile, &map, &barrier, 0, 0);
  }
  ops::cta_mbarrier_wait(&barrier, 0);
}

template <typename T>
T* device_zeros(std::size_t count) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemset(p, 0, count * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

accounting::LaunchTraffic counted(const std::function<void()>& launch) {
  accounting::set_enabled(true);
  launch();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  accounting::set_enabled(false);
  std::vector<accounting::LaunchTraffic> launches = accounting::take_launches();
  EXPECT_EQ(launches.size(), 1u);
  return launches.empty() ? accounting::LaunchTraffic{} : launches.front();
}

TEST(MemoryAccounting, CountsSectorsPerWarpAccessAndDistinctSectorsPerLaunch) {
  struct Case {
    const char* what;
    std::uint64_t requested, dram, read, written;
  };
  float* in = device_zeros<float>(32 * kCols);
  float* out = device_zeros<float>(128);
  // 2 blocks of 2 warps; each warp reads its 128 bytes twice and writes 128.
  const accounting::LaunchTraffic twice =
      counted([&] { ops::cuda::launch_kernel(&read_twice, dim3(2), dim3(64), 0, nullptr, in, out); });
  // Each of the 64 column reads touches 32 sectors (one per row); the
  // matrix's 256 sectors are each requested 8 times (8 floats per sector).
  const accounting::LaunchTraffic rows =
      counted([&] { ops::cuda::launch_kernel(&sum_rows, dim3(1), dim3(32), 0, nullptr, in, out); });
  const accounting::LaunchTraffic vectors = counted([&] {
    ops::cuda::launch_kernel(&sum_vectors, dim3(1), dim3(32), 0, nullptr, reinterpret_cast<const uint4*>(in),
                             reinterpret_cast<unsigned*>(out));
  });
  const Case cases[] = {
      {"read twice", 4 * (2 * 4 + 4) * 32, (512 + 512), 512, 512},
      {"rows", (kCols * 32 + 4) * 32, 32 * kCols * 4 + 128, 32 * kCols * 4, 128},
      {"vectors", (16 + 4) * 32, 512 + 128, 512, 128},
  };
  const accounting::LaunchTraffic* results[] = {&twice, &rows, &vectors};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(results[i]->requested_bytes, cases[i].requested);
    EXPECT_EQ(results[i]->dram_bytes, cases[i].dram);
    EXPECT_EQ(results[i]->dram_read_bytes, cases[i].read);
    EXPECT_EQ(results[i]->dram_written_bytes, cases[i].written);
    EXPECT_EQ(results[i]->async_copy_bytes, 0u);
  }
  EXPECT_EQ(twice.blocks, 2u);
  EXPECT_EQ(twice.grid.x, 2u);

  // Not counting: the launch leaves no record.
  ops::cuda::launch_kernel(&sum_rows, dim3(1), dim3(32), 0, nullptr, in, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(accounting::take_launches().empty());
  cudaFree(in);
  cudaFree(out);
}

TEST(MemoryAccounting, CountsAsynchronousAndBulkCopiesAndMmas) {
  auto* in = device_zeros<uint4>(32);
  auto* out = device_zeros<uint4>(32);
  const accounting::LaunchTraffic copy =
      counted([&] { ops::cuda::launch_kernel(&async_copy, dim3(1), dim3(32), 512, nullptr, in, out); });
  EXPECT_EQ(copy.async_copy_bytes, 512u);
  // The copy's 16 source sectors and the stores' 16; shared memory is not
  // global memory.
  EXPECT_EQ(copy.requested_bytes, 1024u);
  EXPECT_EQ(copy.dram_read_bytes, 512u);
  EXPECT_EQ(copy.dram_written_bytes, 512u);
  EXPECT_EQ(copy.mma[static_cast<int>(accounting::MmaKind::Bf16M16N8K16)], 1u);
  std::uint64_t mmas = 0;
  for (const std::uint64_t n : copy.mma) mmas += n;
  EXPECT_EQ(mmas, 1u);

  // A bulk tensor copy: its box's bytes, and only the sectors of the rows
  // inside the tensor, read once (its landing copy is not counted again).
  auto* rows = device_zeros<std::uint16_t>(5 * 64);
  ops::TiledTensorMapShape shape;
  shape.rank = 2;
  shape.dims[0] = 64;
  shape.dims[1] = 5;
  shape.strides[0] = 128;
  shape.box[0] = 64;
  shape.box[1] = 8;
  ops::TensorMap map{};
  ASSERT_EQ(ops::encode_tiled_tensor_map(map, rows, shape), "");
  const accounting::LaunchTraffic box =
      counted([&] { ops::cuda::launch_kernel(&box_copy, dim3(1), dim3(32), 8 * 64 * 2, nullptr, map); });
  EXPECT_EQ(box.bulk_copy_bytes, 1024u);
  EXPECT_EQ(box.dram_read_bytes, 640u);
  EXPECT_EQ(box.requested_bytes, 640u);
  EXPECT_EQ(box.dram_written_bytes, 0u);
  cudaFree(rows);
  cudaFree(in);
  cudaFree(out);
}

}  // namespace
}  // namespace drelix::sim
