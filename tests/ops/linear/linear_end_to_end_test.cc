// ops::linear computing on the host backend: stream-ordered results equal to
// the reference linear algebra in the format's arithmetic, and the NVFP4 A4
// path wired from the quantiser's planes to the A4 product.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/linear.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;

// Runs ops::linear on the fixture's stream over ordinary host buffers and compares the raw BF16
// output bits with ops::reference::linear. The first test feeds BF16 activations to seven weight
// formats and takes the reference in its default arithmetic. The other two build a large resident
// weight by hand and let the operation quantise its activations. They then call the quantiser
// separately on the same input and give those codes to the reference through
// expect_reference_from_codes. Results may be read only after the stream is synchronised.
class LinearEndToEnd : public drelix::testing::StreamTest {};

// The generator is taken by reference, so successive calls continue one sequence. With a fixed
// seed the data repeats from run to run, but adding a draw changes all later ones.
std::vector<std::uint16_t> random_bf16(std::size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  std::vector<std::uint16_t> v(count);
  for (auto& b : v) b = drelix::float_to_bf16(unit(rng));
  return v;
}

TEST_F(LinearEndToEnd, EveryFormatMatchesItsGemvArithmeticInStreamOrder) {
  // Must come before the call to ops::linear: the check that out[0] is still unwritten holds only
  // while enqueued work waits for the synchronise.
  drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  std::mt19937 rng(21);
  for (QType q : {QType::Q4_G64_FP16, QType::Q5_G64_FP16, QType::Q6_G64_FP16, QType::Q8_G32_FP16, QType::BF16,
                  QType::FP8, QType::NVFP4}) {
    SCOPED_TRACE(static_cast<int>(q));
    const int n = q == QType::NVFP4 ? 128 : 40, k = q == QType::NVFP4 ? 192 : 256, t = 3;
    auto hw = linear_test::random_weight(q, n, k, rng);
    std::vector<std::uint16_t> x = random_bf16(static_cast<std::size_t>(k) * t, rng);
    // 0x7fc0 is a BF16 NaN, so an output the operation failed to write differs from any finite
    // reference value. The comparison is on bit patterns, so +0 and -0 also count as different.
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n) * t, 0x7fc0), want(out.size());
    ops::linear(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {k, t}), hw->weight,
                Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {n, t}),
                ops::ActivationPolicy::AllowA4, nullptr, stream_);
    EXPECT_EQ(out[0], 0x7fc0);  // deferred: nothing ran yet
    // Work still pending at this point holds the addresses of x and out, so it has to finish
    // before they are read and before they leave scope at the end of the iteration.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = t;
    p.out = want.data();
    // Tokens are packed without gaps, matching the {n, t} output tensor: token 2 of a 40-row
    // weight starts at element 80.
    p.out_token_stride = n;
    ops::reference::linear(p);
    EXPECT_EQ(out, want);
  }
}

// The product computed by the operation equals the reference over the same
// quantised activation codes, and most outputs are non-zero (a product of
// zeros would agree trivially).
void expect_reference_from_codes(const drelix::Weight& w, int tokens, int n,
                                 ops::reference::LinearArithmetic arithmetic, const std::uint8_t* codes,
                                 const void* scales, const std::vector<std::uint16_t>& out,
                                 std::vector<std::uint16_t>& want) {
  // p.x stays unset because the codes and scales stand in for it. want is written through a raw
  // pointer, so the caller must already have sized it to n * tokens.
  ops::reference::LinearProblem p;
  p.weight = &w;
  p.tokens = tokens;
  p.out = want.data();
  p.out_token_stride = n;
  p.arithmetic = arithmetic;
  p.activation_codes = codes;
  p.activation_scales = scales;
  ops::reference::linear(p);
  EXPECT_EQ(out, want);
  int nonzero = 0;
  // The mask drops the sign bit, so -0 (0x8000) counts as zero too.
  for (std::uint16_t v : out) nonzero += (v & 0x7fff) != 0;
  // For 16384 rows and one token, more than 8192 outputs must be non-zero.
  EXPECT_GT(nonzero, n * tokens / 2);
}

TEST_F(LinearEndToEnd, Nvfp4A4PathQuantisesThenMultiplies) {
  // 16384 x 5120 takes the A4 path from T = 1.
  const std::int64_t n = 16384, k = 5120;
  // The encoding and the view take this same shape, so the byte offsets used below agree with what
  // the view describes.
  const std::vector<std::uint64_t> shape{n, k};
  drelix::ResidentWeightObject object;
  object.encoding = drelix::WeightEncoding(QType::NVFP4, drelix::WeightLayout::BlockScale, shape);
  void* storage = nullptr;
  ASSERT_EQ(cudaMalloc(&storage, object.encoding.encoded_bytes), cudaSuccess);
  auto* bytes = static_cast<std::uint8_t*>(storage);
  for (std::uint64_t i = 0; i < object.encoding.low_bytes; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 37 + i / 5120);
  for (std::uint64_t i = 0; i < object.encoding.scale_bytes; ++i) {
    // Scale bytes run from 0x28 to 0x3f and repeat every 24 blocks, so none is zero and none has
    // the sign bit set.
    bytes[object.encoding.scale_offset + i] = static_cast<std::uint8_t>(0x28 + i % 24);
  }
  const float divisor = 2.0f;
  // The divisor is held twice, in the encoded bytes and in object.weight_divisor, and both must
  // carry the same value.
  std::memcpy(bytes + object.encoding.divisor_offset, &divisor, 4);
  object.device_address = reinterpret_cast<std::uint64_t>(storage);
  object.weight_divisor = divisor;
  drelix::WeightView view;
  view.shape = shape;
  // The region keeps a raw pointer to object, so object has to outlive the view.
  view.regions.push_back({&object, 0, object.encoding.elements});
  const drelix::Weight w = drelix::make_native_weight(view, 0.5f);

  std::mt19937 rng(8);
  std::vector<std::uint16_t> x = random_bf16(k, rng);
  std::vector<std::uint16_t> out(n), want(n);
  drelix::DeviceArena arena(1 << 20);
  ops::linear(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {static_cast<int>(k), 1}), w,
              Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {static_cast<int>(n), 1}),
              ops::ActivationPolicy::AllowA4, &arena, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // Any scratch the operation took from the arena must have been given back by now.
  EXPECT_EQ(arena.offset(), 0u);

  // For K = 5120 this is 2560 bytes of codes, two to a byte, and 256 * 320 = 81920 bytes of
  // scales.
  std::vector<std::uint8_t> codes(k / 2), scales(256 * k / 16);
  // Repeats the quantisation from the same x and w to get planes the test can read, as the
  // operation does not hand out its own.
  ops::detail::nvfp4_a4_quantize(
      Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {static_cast<int>(k), 1}), w,
      {codes.data(), scales.data(), scales.size()}, ops::Nvfp4ScaleLayout::RowMajor, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  expect_reference_from_codes(w, 1, n, ops::reference::LinearArithmetic::A4Activations, codes.data(),
                              scales.data(), out, want);
  // The reference reads the weight from this storage, so it is freed after the last comparison.
  cudaFree(storage);
}

TEST_F(LinearEndToEnd, Fp8A8PathQuantisesThenMultiplies) {
  // 5120 x 6144 takes the A8 path from T = 25.
  const std::int64_t n = 5120, k = 6144;
  const int t = 25;
  const std::vector<std::uint64_t> shape{n, k};
  drelix::ResidentWeightObject object;
  object.encoding = drelix::WeightEncoding(QType::FP8, drelix::WeightLayout::RowScale, shape);
  void* storage = nullptr;
  ASSERT_EQ(cudaMalloc(&storage, object.encoding.encoded_bytes), cudaSuccess);
  auto* bytes = static_cast<std::uint8_t*>(storage);
  // Finite E4M3 codes of both signs (0x7f and 0xff are NaN).
  for (std::uint64_t i = 0; i < object.encoding.low_bytes; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 6144) % 0x7f) | ((i % 3 == 0) ? 0x80 : 0);
  for (std::int64_t r = 0; r < n; ++r) {
    // Row scales cycle through 0.001 to 0.007 with a period of seven rows, so a scale taken from a
    // neighbouring row changes the result.
    const std::uint16_t s = drelix::float_to_bf16(0.001f * static_cast<float>(1 + r % 7));
    std::memcpy(bytes + object.encoding.scale_offset + 2 * r, &s, 2);
  }
  object.device_address = reinterpret_cast<std::uint64_t>(storage);
  drelix::WeightView view;
  view.shape = shape;
  view.regions.push_back({&object, 0, object.encoding.elements});
  const drelix::Weight w = drelix::make_native_weight(view, 0.0f);

  std::mt19937 rng(9);
  std::vector<std::uint16_t> x = random_bf16(static_cast<std::size_t>(k) * t, rng);
  std::vector<std::uint16_t> out(static_cast<std::size_t>(n) * t), want(out.size());
  drelix::DeviceArena arena(1 << 20);
  // One tensor serves both the operation and the separate quantiser call, so both see the same
  // activations.
  const Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {static_cast<int>(k), t});
  ops::linear(xt, w,
              Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {static_cast<int>(n), t}),
              ops::ActivationPolicy::AllowA8, &arena, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(arena.offset(), 0u);

  // One byte per code, 6144 * 25 = 153600 in all, with one float scale per token.
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(k) * t);
  std::vector<float> scales(t);
  ops::detail::fp8_a8_quantize(xt, w, {codes.data(), scales.data()}, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  expect_reference_from_codes(w, t, n, ops::reference::LinearArithmetic::A8Activations, codes.data(),
                              scales.data(), out, want);
  cudaFree(storage);
}

}  // namespace
