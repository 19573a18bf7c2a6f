// The FP8 A8 and NVFP4 A4 activation quantisers on the host backend, bit for
// bit against the definitions written out here, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::Tensor;
using ops::Nvfp4ScaleLayout;
using linear_test::message_of;

// Device (host-runtime) buffer.
struct Buffer {
  // EXPECT is used because the ASSERT form returns from the function, which a constructor does not
  // allow.
  explicit Buffer(std::size_t bytes) { EXPECT_EQ(cudaMalloc(&data, bytes), cudaSuccess); }
  ~Buffer() { cudaFree(data); }
  // The destructor frees data, so a copy would free the same block twice.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  template <class T>
  T* as() const {
    // The cast is unchecked: the caller picks a type that fits the size it gave in bytes. Tests
    // read and write through the pointer directly.
    return static_cast<T*>(data);
  }
  void* data = nullptr;
};

class Quantizers : public drelix::testing::StreamTest {};

// One token of this width is 320 blocks of 16 values, or 2560 bytes of 4-bit codes.
constexpr int kK = 5120;

// Each token gets its own scale, its largest magnitude over 448, and its codes come from
// multiplying by the reciprocal. Dividing by the scale instead could round differently and break
// the exact comparison. Token 0 stays all zero, and the others each cover one range of magnitudes.
TEST_F(Quantizers, Fp8A8MatchesTheDefinition) {
  const int t_count = 5;
  Buffer x(static_cast<std::size_t>(t_count) * kK * 2), codes(static_cast<std::size_t>(t_count) * kK),
      scales(static_cast<std::size_t>(t_count) * 4);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto* xs = x.as<std::uint16_t>();
  for (int t = 0; t < t_count; ++t) {
    for (int e = 0; e < kK; ++e) {
      float v = 0.0f;
      if (t == 1) v = unit(rng) * 440.0f;                      // largest magnitude set to 448 below
      if (t == 2) v = unit(rng) * 37.0f;                       // generic
      // A maximum near 1e-36 gives a scale of about 2.2e-39, whose reciprocal, about 4.5e38,
      // exceeds the float range. The zeros mixed in would turn into NaN if multiplied by that
      // infinity.
      if (t == 3) v = e % 3 == 0 ? 0.0f : unit(rng) * 1e-36f;  // 1/scale overflows
      if (t == 4) v = unit(rng) * 3e38f;                       // near the top of the range
      xs[t * kK + e] = drelix::float_to_bf16(v);
    }
  }
  // Written after the random fill, which stays within 440, so this element sets the token's
  // maximum and the scale is exactly 1.
  xs[1 * kK + 77] = drelix::float_to_bf16(-448.0f);
  drelix::Weight w;
  w.k = kK;
  const Tensor xt(reinterpret_cast<std::uint64_t>(x.data), DType::BF16, {kK, t_count});
  ops::detail::fp8_a8_quantize(xt, w, {codes.as<std::uint8_t>(), scales.as<float>()}, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);

  for (int t = 0; t < t_count; ++t) {
    SCOPED_TRACE(t);
    float a = 0.0f;
    // The maximum is taken over the BF16 values, not the floats they were rounded from, because
    // the op sees only the former.
    for (int e = 0; e < kK; ++e) a = std::max(a, std::fabs(drelix::bf16_to_float(xs[t * kK + e])));
    float s = a > 0.0f ? a / 448.0f : 0.0f;
    float r = s > 0.0f ? 1.0f / s : 0.0f;
    // Both are cleared together, so the stored scale agrees with the zero codes.
    if (std::isinf(r)) s = r = 0.0f;
    ASSERT_EQ(scales.as<float>()[t], s);
    for (int e = 0; e < kK; ++e) {
      const float v = drelix::bf16_to_float(xs[t * kK + e]);
      ASSERT_EQ(codes.as<std::uint8_t>()[t * kK + e], drelix::float_to_e4m3(v * r)) << e;
    }
  }
  const auto* c = codes.as<std::uint8_t>();
  EXPECT_EQ(scales.as<float>()[0], 0.0f);  // all-zero token
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(scales.as<float>()[1], 1.0f);  // maximum exactly 448
  // 0x7e is 448, the largest finite E4M3 value, and the top bit carries the minus sign.
  EXPECT_EQ(c[1 * kK + 77], 0xfe);
  EXPECT_EQ(scales.as<float>()[3], 0.0f);  // tiny maximum: scale 0, no NaN codes
  // The sign of the input survives multiplication by zero, so a negative value gives 0x80; the
  // mask drops that bit.
  for (int e = 0; e < kK; ++e) ASSERT_EQ(c[3 * kK + e] & 0x7f, 0) << e;  // +-0
  // The element of largest magnitude lands on +-448 (saturating).
  for (int t : {2, 4}) {
    int largest = 0;
    for (int e = 0; e < kK; ++e) {
      if (std::fabs(drelix::bf16_to_float(xs[t * kK + e])) >
          std::fabs(drelix::bf16_to_float(xs[t * kK + largest]))) {
        largest = e;
      }
    }
    // Rounding in the reciprocal may put the product slightly off 448, but it still has to encode
    // as the top finite code. The mask ignores the sign.
    EXPECT_EQ(c[t * kK + largest] & 0x7f, 0x7e) << t;
  }
}

// Missing scale storage is reported even though K is 4096, which the second call refuses. No
// Buffer backs x, so both calls must be refused before an element is read.
TEST_F(Quantizers, Fp8A8Refusals) {
  Buffer codes(kK), scales(4);
  drelix::Weight w;
  w.k = 4096;
  const Tensor x(linear_test::kFakeX, DType::BF16, {4096, 1});
  EXPECT_EQ(message_of([&] {
              ops::detail::fp8_a8_quantize(x, w, {codes.as<std::uint8_t>(), nullptr}, stream_);
            }),
            "fp8 A8 requires caller workspace");
  // Holds until the end of the scope and makes K = 4096 a refusal.
  linear_test::ExactAdmission exact;
  EXPECT_EQ(message_of([&] {
              ops::detail::fp8_a8_quantize(x, w, {codes.as<std::uint8_t>(), scales.as<float>()}, stream_);
            }),
            "fp8 A8 quantize: unsupported K");
  const auto plan = ops::detail::plan_fp8_a8_quantize(5120, 7);
  // One group of 256 threads per token, so the grid follows the token count and not K.
  EXPECT_EQ(plan.launch.grid, (ops::LaunchDim{7, 1, 1}));
  EXPECT_EQ(plan.launch.block, (ops::LaunchDim{256, 1, 1}));
}

// The definition, block by block.
std::uint8_t reference_block(const std::uint16_t* x, float d, std::uint8_t* codes) {
  float a = 0.0f;
  for (int j = 0; j < 16; ++j) a = std::fmax(a, std::fabs(drelix::bf16_to_float(x[j])));
  const std::uint8_t e = drelix::float_to_e4m3((d * a) / 6.0f);
  // Cleared first because the nibbles are ORed in below, and because a zero scale returns with all
  // codes zero.
  for (int m = 0; m < 8; ++m) codes[m] = 0;
  if (e == 0) return 0;
  // Values are divided by the scale as decoded from its byte, not by the exact quotient, so the
  // codes make up for its rounding.
  const float scale = drelix::e4m3_to_float(e);
  for (int j = 0; j < 16; ++j) {
    const std::uint8_t q = drelix::float_to_e2m1((d * drelix::bf16_to_float(x[j])) / scale);
    // Even positions fill the low nibble and odd ones the high nibble: values 0 and 1 share byte
    // 0.
    codes[j / 2] = static_cast<std::uint8_t>(codes[j / 2] | (q << (4 * (j % 2))));
  }
  return e;
}

struct A4Case {
  Nvfp4ScaleLayout layout;
  int tokens;
  float divisor;

  // GoogleTest finds this function by argument lookup and prints the fields instead of raw bytes
  // when a case fails.
  friend void PrintTo(const A4Case& c, std::ostream* os) {
    *os << "scale layout " << static_cast<int>(c.layout) << " tokens=" << c.tokens
        << " divisor=" << c.divisor;
  }
};

class Nvfp4A4Layouts : public Quantizers, public ::testing::WithParamInterface<A4Case> {};

TEST_P(Nvfp4A4Layouts, MatchesTheDefinitionWithZeroPaddingScales) {
  const A4Case& c = GetParam();
  const std::uint64_t blocks = kK / 16;
  const std::uint64_t tile = ops::detail::nvfp4_scale_tile_tokens(c.layout);
  // Rounds the tokens up to whole tiles; with tiles of 128, 129 tokens become 256. The scale plane
  // covers the padded count, while the codes cover only real tokens.
  const std::uint64_t padded = (c.tokens + tile - 1) / tile * tile;
  const std::size_t scale_bytes = padded * blocks;
  Buffer x(static_cast<std::size_t>(c.tokens) * kK * 2),
      codes(static_cast<std::size_t>(c.tokens) * kK / 2 + 64), scales(scale_bytes);
  // The filler makes untouched bytes visible: padding scales must be written as zero by the op,
  // and the 64 spare code bytes must keep 0xab.
  std::memset(codes.data, 0xab, static_cast<std::size_t>(c.tokens) * kK / 2 + 64);
  std::memset(scales.data, 0xab, scale_bytes);
  auto* xs = x.as<std::uint16_t>();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < c.tokens * kK; ++i) xs[i] = drelix::float_to_bf16(unit(rng) * 3.0f);
  // Token 0's first four blocks get fixed edge cases over the random fill; their scale bytes are
  // checked by value at the end.
  for (int j = 0; j < 16; ++j) {
    xs[j] = 0;                                                              // block 0: zeros
    xs[16 + j] = drelix::float_to_bf16(j == 5 ? -6.0f : unit(rng) * 6.0f);  // block 1: max 6
    xs[32 + j] = drelix::float_to_bf16(unit(rng) * 1e4f);                   // block 2: scale saturates
    xs[48 + j] = drelix::float_to_bf16(unit(rng) * 1e-5f);                  // block 3: scale underflows
  }
  // Has to follow the loop, which fills the same element. It guarantees a scale above 448 at both
  // divisors: 0.75 * 9000 / 6 = 1125.
  xs[32] = drelix::float_to_bf16(9000.0f);
  drelix::Weight w;
  w.k = kK;
  w.activation_divisor = c.divisor;
  const Tensor xt(reinterpret_cast<std::uint64_t>(x.data), DType::BF16, {kK, c.tokens});
  ops::detail::nvfp4_a4_quantize(xt, w, {codes.as<std::uint8_t>(), scales.as<std::uint8_t>(), scale_bytes},
                                 c.layout, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);

  const auto* got_codes = codes.as<std::uint8_t>();
  const auto* got_scales = scales.as<std::uint8_t>();
  for (std::uint64_t t = 0; t < padded; ++t) {
    for (std::uint64_t b = 0; b < blocks; ++b) {
      // Scale positions depend on the layout, so they go through this mapping. Codes stay in token
      // order in every layout, 8 bytes per block.
      const std::uint64_t at = ops::detail::nvfp4_activation_scale_offset(t, b, blocks, c.layout);
      if (t >= static_cast<std::uint64_t>(c.tokens)) {
        ASSERT_EQ(got_scales[at], 0) << "padding token " << t;
        continue;
      }
      std::uint8_t want[8];
      const std::uint8_t e = reference_block(xs + t * kK + 16 * b, c.divisor, want);
      ASSERT_EQ(got_scales[at], e) << t << "," << b;
      ASSERT_EQ(std::memcmp(got_codes + t * kK / 2 + 8 * b, want, 8), 0) << t << "," << b;
    }
  }
  EXPECT_EQ(got_codes[static_cast<std::size_t>(c.tokens) * kK / 2], 0xab);  // nothing past T x K/2
  EXPECT_EQ(got_scales[ops::detail::nvfp4_activation_scale_offset(0, 0, blocks, c.layout)], 0);
  // Only a divisor of 1 gives a scale of exactly 1.0 here; 0.75 would give 0.75.
  if (c.divisor == 1.0f) {
    EXPECT_EQ(got_scales[ops::detail::nvfp4_activation_scale_offset(0, 1, blocks, c.layout)], 0x38);
  }
  EXPECT_EQ(got_scales[ops::detail::nvfp4_activation_scale_offset(0, 2, blocks, c.layout)], 0x7e);
  // Byte 16 opens block 2, and its low nibble is the 9000 element. Even at divisor 0.75, 6750 /
  // 448 is about 15, well above 6.
  EXPECT_EQ(got_codes[16] & 0xf, 0x7);  // 9000 saturates to +6
  // Magnitudes up to 1e-5 give a scale below 2e-6, far under half the smallest E4M3 step of 2^-9,
  // so it rounds to zero.
  EXPECT_EQ(got_scales[ops::detail::nvfp4_activation_scale_offset(0, 3, blocks, c.layout)], 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Nvfp4A4Layouts,
                         ::testing::Values(A4Case{Nvfp4ScaleLayout::RowMajor, 3, 1.0f},
                                           A4Case{Nvfp4ScaleLayout::Tiles128, 129, 1.0f},
                                           A4Case{Nvfp4ScaleLayout::Tiles256, 2, 0.75f}));

// The null codes pointer is reported first although the capacity of 0 is also too small. The
// single byte can stand in for whole planes because these calls must be refused before writing.
TEST_F(Quantizers, Nvfp4A4RefusalsInOrder) {
  drelix::Weight w;
  w.k = 4096;
  w.activation_divisor = 1.0f;
  std::uint8_t byte = 0;
  const Tensor x4096(linear_test::kFakeX, DType::BF16, {4096, 129});
  EXPECT_EQ(
      message_of([&] {
        ops::detail::nvfp4_a4_quantize(x4096, w, {nullptr, &byte, 0}, Nvfp4ScaleLayout::Tiles128, stream_);
      }),
      "nvfp4 A4 requires caller workspace");
  // Even where unlisted K run, a tiled plane needs K in whole groups of 256:
  // with K = 64 token 128's scales would land on token 0's.
  w.k = 64;
  // Sized in full for 129 tokens, with 256 * 4 scale bytes for the padded plane, so K is the only
  // reason left to refuse.
  Buffer x64(129 * 64 * 2), codes64(129 * 32), scales64(256 * 4);
  std::memset(x64.data, 0, 129 * 64 * 2);
  EXPECT_EQ(message_of([&] {
              ops::detail::nvfp4_a4_quantize(
                  Tensor(reinterpret_cast<std::uint64_t>(x64.data), DType::BF16, {64, 129}), w,
                  {codes64.as<std::uint8_t>(), scales64.as<std::uint8_t>(), 256 * 4}, Nvfp4ScaleLayout::Tiles128,
                  stream_);
            }),
            "nvfp4 A4 quantize: unsupported K");
  w.k = 4096;
  linear_test::ExactAdmission exact;
  EXPECT_EQ(
      message_of([&] {
        // A one-byte plane is reported ahead of the K refusal for tiles; the same arguments in
        // row-major order reach the K check.
        ops::detail::nvfp4_a4_quantize(x4096, w, {&byte, &byte, 1}, Nvfp4ScaleLayout::Tiles128, stream_);
      }),
      "nvfp4 A4 tiled scales need a plane allocated over whole token tiles");
  EXPECT_EQ(
      message_of([&] {
        ops::detail::nvfp4_a4_quantize(x4096, w, {&byte, &byte, 1}, Nvfp4ScaleLayout::RowMajor, stream_);
      }),
      "nvfp4 A4 quantize: unsupported K");
  w.k = 5120;
  const Tensor x(linear_test::kFakeX, DType::BF16, {5120, 129});
  EXPECT_EQ(
      message_of([&] {
        // 129 tokens pad to 256, and 256 * 320 blocks need 81920 bytes, so this plane is one byte
        // short.
        ops::detail::nvfp4_a4_quantize(x, w, {&byte, &byte, 81919}, Nvfp4ScaleLayout::Tiles128, stream_);
      }),
      "nvfp4 A4 tiled scales need a plane allocated over whole token tiles");
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);

  // Launch geometry, computed in 64 bits.
  const auto p1 = ops::detail::plan_nvfp4_a4_quantize(5120, 129, Nvfp4ScaleLayout::Tiles128, 1.0f);
  EXPECT_EQ(p1.padded_tokens, 256);
  EXPECT_EQ(p1.launch.grid.x, 320u);
  const auto p2 = ops::detail::plan_nvfp4_a4_quantize(6144, 1, Nvfp4ScaleLayout::Tiles256, 1.0f);
  EXPECT_EQ(p2.launch.grid.x, 384u);
  const auto p0 = ops::detail::plan_nvfp4_a4_quantize(17408, 3, Nvfp4ScaleLayout::RowMajor, 1.0f);
  EXPECT_EQ(p0.launch.grid.x, 13u);
  // 2^31-1 tokens of K = 17408 would need about 9.1e9 blocks.
  EXPECT_EQ(message_of([] {
              // Rounding this count up to a tile of 256 already gives 2^31, past the signed 32-bit
              // range, and the resulting grid exceeds even an unsigned one.
              ops::detail::plan_nvfp4_a4_quantize(17408, std::numeric_limits<std::int32_t>::max(),
                                                  Nvfp4ScaleLayout::Tiles256, 1.0f);
            }),
            "nvfp4 A4 quantize: token count exceeds the launch grid");
}

}  // namespace
