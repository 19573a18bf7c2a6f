// Device primitives of the tensor-memory-accelerator and FP8 kernels under
// emulation: a bulk tensor copy lands the box with the 128-byte swizzle and
// zeros outside the tensor, only at the wait on its transaction barrier; a
// transaction count that does not match the bytes delivered is a fault;
// encoding refuses what the driver refuses; the E4M3 conversions round and
// saturate as PTX says; the FP8 MMA and the block-scaled FP4 MMA follow the
// PTX fragment and scale layouts; a matrix load's row read past the end of
// shared memory is AddressSanitizer's report.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/grid_launch.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "ops/common/fp4.cuh"
#include "ops/common/fp8.cuh"
#include "ops/common/mbarrier.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/tma.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/nibble_codes.cuh"

namespace drelix::emulation {

// Box {64, 2, 8} of a BF16 [rows][128] tensor seen as {64, 2, rows}; the
// barrier is told `announced` bytes. `early` gets one shared element read
// before the wait.
__global__ void tma_box_copy(const __grid_constant__ ops::TensorMap map, std::uint32_t announced,
                             std::uint16_t* out, std::uint16_t* early) {
  __shared__ std::uint64_t barrier;
  auto* tile = ops::tma_dynamic_shared<std::uint16_t>();
  if (threadIdx.x == 0) {
    ops::cta_mbarrier_init(&barrier, 1);
    ops::cta_mbarrier_fence_init();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    ops::cta_mbarrier_arrive_expect_tx(&barrier, announced);
    ops::tma_load_3d(tile, &map, &barrier, 0, 0, 0);
    *early = tile[0];
  }
  ops::cta_mbarrier_wait(&barrier, 0);
  for (int i = static_cast<int>(threadIdx.x); i < 8 * 128; i += 32) out[i] = tile[i];
}

// Word i of the 32 decodes with scale 0.5: nibble j is (i + 3j) mod 16 and,
// for Q5, the high byte is i x 37 mod 256, so every element position meets
// every nibble and both high bits.
__global__ void nibble_word_decodes(float* q4, float* q5) {
  const int i = static_cast<int>(threadIdx.x);
  std::uint32_t word = 0;
  for (int j = 0; j < 8; ++j) word |= static_cast<std::uint32_t>((i + 3 * j) % 16) << (4 * j);
  float w4[8], w5[8];
  ops::detail::nibble_decode_eight<0>(word, 0u, 0.5f, w4);
  ops::detail::nibble_decode_eight<1>(word, static_cast<std::uint32_t>(i * 37 % 256), 0.5f, w5);
  for (int j = 0; j < 8; ++j) {
    q4[8 * i + j] = w4[j];
    q5[8 * i + j] = w5[j];
  }
}

__global__ void fp8_conversions(std::uint32_t* halves, std::uint16_t* codes, const float* values, int count) {
  for (int i = static_cast<int>(threadIdx.x); i < 128; i += 32) {
    halves[i] = ops::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>((2 * i) | ((2 * i + 1) << 8)));
  }
  for (int i = static_cast<int>(threadIdx.x); i < count / 2; i += 32) {
    codes[i] = ops::cvt_f32x2_to_e4m3x2(values[2 * i], values[2 * i + 1]);
  }
}

// Each lane builds its fragments from row-major A [16][32] and B [32][8]
// (B stored as column-major: b[col * 32 + k]) by the PTX layout.
__global__ void fp8_mma(const std::uint8_t* a, const std::uint8_t* b, float* d) {
  const int lane = static_cast<int>(threadIdx.x), g = lane / 4, q = lane % 4;
  std::uint32_t ra[4];
  std::uint32_t rb[2];
  for (int j = 0; j < 4; ++j) std::memcpy(&ra[j], a + (g + 8 * (j % 2)) * 32 + 4 * q + 16 * (j / 2), 4);
  for (int j = 0; j < 2; ++j) std::memcpy(&rb[j], b + g * 32 + 4 * q + 16 * j, 4);
  float acc[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  ops::mma_fp8_e4m3(acc, ra, rb);
  for (int j = 0; j < 4; ++j) d[(g + 8 * (j / 2)) * 8 + 2 * q + j % 2] = acc[j];
}

// The FP4 form: A [16][64] and B (column-major, b[col * 64 + k]) as one
// E2M1 code per byte, scales sa[row][4] and sb[col][4] (one per 16 K).
__global__ void fp4_mma(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* sa,
                        const std::uint8_t* sb, float* d) {
  const int lane = static_cast<int>(threadIdx.x), g = lane / 4, q = lane % 4;
  auto pack = [](const std::uint8_t* codes) {
    std::uint32_t word = 0;
    for (int i = 0; i < 8; ++i) word |= static_cast<std::uint32_t>(codes[i] & 0xf) << (4 * i);
    return word;
  };
  std::uint32_t ra[4];
  std::uint32_t rb[2];
  for (int j = 0; j < 4; ++j) ra[j] = pack(a + (g + 8 * (j % 2)) * 64 + 8 * q + 32 * (j / 2));
  for (int j = 0; j < 2; ++j) rb[j] = pack(b + g * 64 + 8 * q + 32 * j);
  std::uint32_t scale_a = 0, scale_b = 0;
  std::memcpy(&scale_a, sa + 4 * (g + 8 * (q % 2)), 4);
  std::memcpy(&scale_b, sb + 4 * g, 4);
  float acc[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  ops::mma_nvfp4_e4m3(acc, ra, rb, scale_a, scale_b);
  for (int j = 0; j < 4; ++j) d[(g + 8 * (j / 2)) * 8 + 2 * q + j % 2] = acc[j];
}

// ldmatrix x1 of rows 16 bytes apart from `shift` bytes into 128 bytes of
// dynamic shared memory holding 0, 1, ... 127: with `shift` 16 the last row
// lies past the end.
__global__ void ldmatrix_rows(std::uint32_t* out, int shift) {
  auto* shared = ops::dynamic_shared<std::uint8_t>();
  const unsigned lane = threadIdx.x;
  for (unsigned i = lane; i < 128; i += 32) shared[i] = static_cast<std::uint8_t>(i);
  __syncwarp();
  std::uint32_t r[1];
  ops::ldmatrix_x1(r, ops::smem_addr(shared + shift + (lane % 8) * 16));
  out[lane] = r[0];
}

namespace {

class DevicePrimitives : public ::testing::Test {
 protected:
  // Copies land at their waits here.
  void SetUp() override {
    sim::set_fault_mode(sim::FaultMode::Record);
    sim::set_copy_landing(sim::CopyLanding::AtWait);
  }
  void TearDown() override {
    sim::take_device_faults();
    sim::set_fault_mode(sim::FaultMode::Abort);
    sim::set_copy_landing(saved_landing_.landing, saved_landing_.seed);
  }
  const sim::CopyLandingMode saved_landing_ = sim::copy_landing();
  std::vector<std::string> faults() {
    EXPECT_EQ(cudaStreamSynchronize(buffers_.stream()), cudaSuccess);
    return sim::take_device_faults();
  }
  ops::TensorMap box_map(const std::uint16_t* x, std::uint64_t rows) {
    ops::TiledTensorMapShape shape;
    shape.rank = 3;
    shape.dims[0] = 64;
    shape.dims[1] = 2;
    shape.dims[2] = rows;
    shape.strides[0] = 128;
    shape.strides[1] = 256;
    shape.box[0] = 64;
    shape.box[1] = 2;
    shape.box[2] = 8;
    shape.swizzle_128b = true;
    ops::TensorMap map{};
    EXPECT_EQ(ops::encode_tiled_tensor_map(map, x, shape), "");
    return map;
  }
  DeviceBuffers buffers_;
};

TEST_F(DevicePrimitives, BulkTensorCopyLandsSwizzledWithZerosAtItsWait) {
  constexpr int kRows = 5;
  auto* x = buffers_.allocate<std::uint16_t>(kRows * 128, "x");
  for (int i = 0; i < kRows * 128; ++i) x[i] = static_cast<std::uint16_t>(i + 1);
  auto* out = buffers_.allocate<std::uint16_t>(8 * 128, "out");
  auto* early = buffers_.allocate<std::uint16_t>(1, "early");
  ops::cuda::launch_kernel(tma_box_copy, dim3(1), dim3(32), 8 * 128 * 2, buffers_.stream(), box_map(x, kRows),
                           8u * 128u * 2u, out, early);
  ASSERT_TRUE(faults().empty());
  EXPECT_EQ(*early, 0xffffu) << "the copy landed before the wait";
  for (int row = 0; row < 8; ++row) {
    for (int chunk = 0; chunk < 2; ++chunk) {
      const int line = row * 2 + chunk;
      for (int piece = 0; piece < 8; ++piece) {
        for (int e = 0; e < 8; ++e) {
          const int element = line * 64 + (piece ^ (line % 8)) * 8 + e;
          const int expected = row < kRows ? row * 128 + chunk * 64 + piece * 8 + e + 1 : 0;
          ASSERT_EQ(out[element], expected) << row << " " << chunk << " " << piece << " " << e;
        }
      }
    }
  }
}

TEST_F(DevicePrimitives, TransactionCountMismatchIsAFault) {
  auto* x = buffers_.allocate<std::uint16_t>(8 * 128, "x");
  auto* out = buffers_.allocate<std::uint16_t>(8 * 128, "out");
  auto* early = buffers_.allocate<std::uint16_t>(1, "early");
  const struct {
    std::uint32_t announced;
    const char* fault;
  } cases[] = {{8 * 128 * 2 + 16, "a wait that can never complete (mbarrier phase wait)"},
               {8 * 128 * 2 - 16, "16 bytes more than its arrivals announced"}};
  for (const auto& c : cases) {
    ops::cuda::launch_kernel(tma_box_copy, dim3(1), dim3(32), 8 * 128 * 2, buffers_.stream(), box_map(x, 8),
                             c.announced, out, early);
    const auto found = faults();
    ASSERT_EQ(found.size(), 1u) << c.announced;
    EXPECT_NE(found[0].find(c.fault), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("tma_box_copy"), std::string::npos) << found[0];
  }
}

TEST_F(DevicePrimitives, EncodingRefusesWhatTheDriverRefuses) {
  auto* x = buffers_.allocate<std::uint16_t>(8 * 128, "x");
  ops::TiledTensorMapShape good;
  good.rank = 3;
  good.dims[0] = 64;
  good.dims[1] = 2;
  good.dims[2] = 8;
  good.strides[0] = 128;
  good.strides[1] = 256;
  good.box[0] = 64;
  good.box[1] = 2;
  good.box[2] = 8;
  good.swizzle_128b = true;
  ops::TensorMap map{};
  EXPECT_EQ(ops::encode_tiled_tensor_map(map, x, good), "");
  EXPECT_EQ(ops::encode_tiled_tensor_map(map, x + 1, good), "invalid argument");  // 2-byte aligned
  auto wide = good;
  wide.box[0] = 128;  // 256-byte inner box beyond the 128-byte swizzle span
  EXPECT_EQ(ops::encode_tiled_tensor_map(map, x, wide), "invalid argument");
  auto tall = good;
  tall.box[2] = 257;
  EXPECT_EQ(ops::encode_tiled_tensor_map(map, x, tall), "invalid argument");
  auto strided = good;
  strided.strides[1] = 200;
  EXPECT_EQ(ops::encode_tiled_tensor_map(map, x, strided), "invalid argument");
}

TEST_F(DevicePrimitives, E4m3ConversionsRoundAndSaturateAsPtxSays) {
  auto* halves = buffers_.allocate<std::uint32_t>(128, "halves");
  const std::vector<float> values = {1.0625f,       1.1875f,       500.0f, -INFINITY, NAN,   448.0f,
                                     0.0009765625f, 0.0029296875f, -0.0f,  464.0f,    1e-6f, 240.0f};
  const std::vector<int> expected = {0x38, 0x3a, 0x7e, 0xfe, 0x7f, 0x7e, 0x00, 0x02, 0x80, 0x7e, 0x00, 0x77};
  auto* in = buffers_.allocate<float>(values.size(), "values");
  std::copy(values.begin(), values.end(), in);
  auto* codes = buffers_.allocate<std::uint16_t>(values.size() / 2, "codes");
  ops::cuda::launch_kernel(fp8_conversions, dim3(1), dim3(32), 0, buffers_.stream(), halves, codes, in,
                           static_cast<int>(values.size()));
  ASSERT_TRUE(faults().empty());
  for (int code = 0; code < 256; ++code) {
    const std::uint16_t half = static_cast<std::uint16_t>(halves[code / 2] >> (16 * (code % 2)));
    if ((code & 0x7f) == 0x7f) {
      EXPECT_EQ(half, 0x7fffu) << code;
    } else {
      EXPECT_EQ(fp16_to_float(half), e4m3_to_float(static_cast<std::uint8_t>(code))) << code;
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((codes[i / 2] >> (8 * (i % 2))) & 0xff, expected[i]) << values[i];
  }
}

// The word decoders' FP16 magic-number pairs give the two's-complement
// codes: Q4 (n XOR 8) - 8, Q5 the nibble minus 16 x its high bit.
TEST_F(DevicePrimitives, NibbleWordDecodeGivesTheSignedCodes) {
  auto* q4 = buffers_.allocate<float>(256, "q4");
  auto* q5 = buffers_.allocate<float>(256, "q5");
  ops::cuda::launch_kernel(nibble_word_decodes, dim3(1), dim3(32), 0, buffers_.stream(), q4, q5);
  ASSERT_TRUE(faults().empty());
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int nibble = (i + 3 * j) % 16;
      const int high = (i * 37 % 256 >> j) & 1;
      EXPECT_EQ(q4[8 * i + j], 0.5f * static_cast<float>((nibble ^ 8) - 8)) << i << " " << j;
      EXPECT_EQ(q5[8 * i + j], 0.5f * static_cast<float>(nibble - 16 * high)) << i << " " << j;
    }
  }
}

TEST_F(DevicePrimitives, Fp8MmaFollowsThePtxFragmentLayout) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  auto* a = buffers_.allocate<std::uint8_t>(16 * 32, "a");
  auto* b = buffers_.allocate<std::uint8_t>(8 * 32, "b");
  auto* d = buffers_.allocate<float>(16 * 8, "d");
  for (int i = 0; i < 16 * 32; ++i) a[i] = static_cast<std::uint8_t>(byte(rng) & 0xf7);  // no NaN codes
  for (int i = 0; i < 8 * 32; ++i) b[i] = static_cast<std::uint8_t>(byte(rng) & 0xf7);
  ops::cuda::launch_kernel(fp8_mma, dim3(1), dim3(32), 0, buffers_.stream(), a, b, d);
  ASSERT_TRUE(faults().empty());
  for (int row = 0; row < 16; ++row) {
    for (int col = 0; col < 8; ++col) {
      double sum = 0.5;
      double magnitude = 0.5;
      for (int k = 0; k < 32; ++k) {
        const double p = static_cast<double>(e4m3_to_float(a[row * 32 + k])) * e4m3_to_float(b[col * 32 + k]);
        sum += p;
        magnitude += std::fabs(p);
      }
      // Exact products, FP32 sums: within 32 roundings of the magnitude.
      EXPECT_NEAR(d[row * 8 + col], sum, magnitude * 32 * 6e-8) << row << " " << col;
    }
  }
}

TEST_F(DevicePrimitives, Fp4BlockScaledMmaFollowsThePtxFragmentAndScaleLayouts) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> nibble(0, 15);
  std::uniform_int_distribution<int> scale(0x20, 0x50);
  auto* a = buffers_.allocate<std::uint8_t>(16 * 64, "a");
  auto* b = buffers_.allocate<std::uint8_t>(8 * 64, "b");
  auto* sa = buffers_.allocate<std::uint8_t>(16 * 4, "sa");
  auto* sb = buffers_.allocate<std::uint8_t>(8 * 4, "sb");
  auto* d = buffers_.allocate<float>(16 * 8, "d");
  for (int i = 0; i < 16 * 64; ++i) a[i] = static_cast<std::uint8_t>(nibble(rng));
  for (int i = 0; i < 8 * 64; ++i) b[i] = static_cast<std::uint8_t>(nibble(rng));
  // Distinct scales per row, column and 16-wide block, so a scale taken from
  // the wrong lane or byte shows.
  for (int i = 0; i < 16 * 4; ++i) sa[i] = static_cast<std::uint8_t>(scale(rng));
  for (int i = 0; i < 8 * 4; ++i) sb[i] = static_cast<std::uint8_t>(scale(rng));
  ops::cuda::launch_kernel(fp4_mma, dim3(1), dim3(32), 0, buffers_.stream(), a, b, sa, sb, d);
  ASSERT_TRUE(faults().empty());
  for (int row = 0; row < 16; ++row) {
    for (int col = 0; col < 8; ++col) {
      double sum = 0.25;
      double magnitude = 0.25;
      for (int k = 0; k < 64; ++k) {
        const double p = static_cast<double>(e2m1_to_float(a[row * 64 + k])) *
                         e4m3_to_float(sa[row * 4 + k / 16]) * e2m1_to_float(b[col * 64 + k]) *
                         e4m3_to_float(sb[col * 4 + k / 16]);
        sum += p;
        magnitude += std::fabs(p);
      }
      EXPECT_NEAR(d[row * 8 + col], sum, magnitude * 64 * 6e-8) << row << " " << col;
    }
  }
}

TEST_F(DevicePrimitives, MatrixLoadRowPastSharedMemoryIsAnAddressSanitizerReport) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer";
#endif
  auto* out = buffers_.allocate<std::uint32_t>(32, "out");
  ops::cuda::launch_kernel(ldmatrix_rows, dim3(1), dim3(32), 128, buffers_.stream(), out, 0);
  ASSERT_TRUE(faults().empty());
  for (unsigned lane = 0; lane < 32; ++lane) {
    // Row lane/4, bytes 4(lane%4) to 4(lane%4) + 3, the lowest byte lowest.
    const unsigned first = 16 * (lane / 4) + 4 * (lane % 4);
    EXPECT_EQ(out[lane], first | (first + 1) << 8 | (first + 2) << 16 | (first + 3) << 24) << lane;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ops::cuda::launch_kernel(ldmatrix_rows, dim3(1), dim3(32), 128, buffers_.stream(), out, 16);
        (void)cudaStreamSynchronize(buffers_.stream());
      },
      "heap-buffer-overflow.*\n.*READ of size 16");
}

}  // namespace
}  // namespace drelix::emulation
