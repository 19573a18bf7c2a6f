// The FP8 linear_swiglu units: the instance each token count takes on both
// paths at every band edge, the instances' launch shapes, the units'
// refusals, and the A8 path's scratch (refused without a workspace before
// anything is enqueued, the arena back at its offset after the call, also
// when it throws). Calls are captured on a stream and never run; the
// kernels' arithmetic is checked under emulation
// (tests/emulation/linear_swiglu_fp8_parity_test.cc).
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_instances.h"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_units.h"
#include "ops/linear_swiglu/linear_swiglu.h"
#include "ops/linear_swiglu/silu.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::kFakeOut;
using linear_test::kFakeX;
using linear_test::message_of;
using ops::ActivationPolicy;
using ops::detail::Fp8Kind;
using ops::detail::kFp8SwiGluShapes;

TEST(Fp8LinearSwiGluBands, EveryBandEdgeTakesItsInstance) {
  struct Edge {
    int t;
    Fp8Kind kind;
    int token_tile, row_tile, threads;
  };
  const Edge a16[] = {
      {5, Fp8Kind::SlicedK, 8, 16, 128},   {8, Fp8Kind::SlicedK, 8, 16, 128},
      {9, Fp8Kind::SlicedK, 16, 16, 128},  {16, Fp8Kind::SlicedK, 16, 16, 128},
      {17, Fp8Kind::SlicedK, 32, 16, 256}, {24, Fp8Kind::SlicedK, 32, 16, 256},
      {25, Fp8Kind::SlicedK, 32, 16, 128}, {32, Fp8Kind::SlicedK, 32, 16, 128},
      {33, Fp8Kind::A16Mma, 64, 32, 256},  {64, Fp8Kind::A16Mma, 64, 32, 256},
      {65, Fp8Kind::A16Mma, 96, 64, 192},  {96, Fp8Kind::A16Mma, 96, 64, 192},
      {97, Fp8Kind::A16Mma, 128, 64, 256}, {1 << 30, Fp8Kind::A16Mma, 128, 64, 256},
  };
  for (const Edge& e : a16) {
    const auto& s = kFp8SwiGluShapes[ops::detail::fp8_linear_swiglu_a16_instance(e.t)];
    EXPECT_EQ(s.kind, e.kind) << e.t;
    EXPECT_EQ(s.token_tile, e.token_tile) << e.t;
    EXPECT_EQ(s.row_tile, e.row_tile) << e.t;
    EXPECT_EQ(s.threads, e.threads) << e.t;
  }
  const Edge a8[] = {
      {1, Fp8Kind::A8Mma, 16, 64, 64},    {16, Fp8Kind::A8Mma, 16, 64, 64},
      {17, Fp8Kind::A8Mma, 32, 128, 256}, {32, Fp8Kind::A8Mma, 32, 128, 256},
      {33, Fp8Kind::A8Mma, 64, 128, 256}, {64, Fp8Kind::A8Mma, 64, 128, 256},
      {65, Fp8Kind::A8Mma, 32, 128, 256}, {96, Fp8Kind::A8Mma, 32, 128, 256},
      {97, Fp8Kind::A8Mma, 64, 128, 256}, {1 << 30, Fp8Kind::A8Mma, 64, 128, 256},
  };
  for (const Edge& e : a8) {
    const auto& s = kFp8SwiGluShapes[ops::detail::fp8_linear_swiglu_a8_instance(e.t)];
    EXPECT_EQ(s.kind, e.kind) << e.t;
    EXPECT_EQ(s.token_tile, e.token_tile) << e.t;
    EXPECT_EQ(s.row_tile, e.row_tile) << e.t;
    EXPECT_EQ(s.threads, e.threads) << e.t;
  }
}

TEST(Fp8LinearSwiGluBands, InstanceShapes) {
  // GEMV and SIMT: 16 weight rows (8 outputs) per block of 256 threads; the
  // SIMT instances are exact with chunks of 512, 512 and 256 codes.
  EXPECT_EQ(kFp8SwiGluShapes[0].kind, Fp8Kind::Gemv);
  EXPECT_EQ(kFp8SwiGluShapes[0].row_tile, 16);
  const int chunks[] = {512, 512, 256};
  for (int t = 2; t <= 4; ++t) {
    const auto& s = kFp8SwiGluShapes[ops::detail::kFp8SwiGluSimt + t - 2];
    EXPECT_EQ(s.kind, Fp8Kind::Simt);
    EXPECT_EQ(s.token_tile, t);
    EXPECT_TRUE(s.exact);
    EXPECT_EQ(s.row_tile, 16);
    EXPECT_EQ(s.threads, 256);
    EXPECT_EQ(s.k_tile, chunks[t - 2]);
  }
  // Shared memory of the MMA instances; none needs the raise above 48 KiB.
  const std::pair<int, unsigned> shared[] = {{33, 28672}, {65, 49152}, {97, 45056}};
  for (const auto& [t, bytes] : shared)
    EXPECT_EQ(kFp8SwiGluShapes[ops::detail::fp8_linear_swiglu_a16_instance(t)].shared_bytes, bytes) << t;
  const std::pair<int, unsigned> a8[] = {{16, 20480}, {32, 40960}, {64, 49152}};
  for (const auto& [t, bytes] : a8)
    EXPECT_EQ(kFp8SwiGluShapes[ops::detail::fp8_linear_swiglu_a8_instance(t)].shared_bytes, bytes) << t;
  for (const auto& s : kFp8SwiGluShapes) EXPECT_EQ(s.static_k, 5120);
}

// The finish every SwiGLU epilogue shares: a zero gate gives zero whatever
// the up value, and a very negative gate a zero or tiny value of the sign
// of -up, never NaN.
TEST(SwiGluFinish, ZeroAndVeryNegativeGates) {
  for (const float up : {3.0f, -3.0f}) {
    EXPECT_EQ(drelix::bf16_to_float(ops::swiglu_bf16(0.0f, up)), 0.0f) << up;
    for (const float gate : {-80.0f, -100.0f, -1000.0f, -3e38f}) {
      const float out = drelix::bf16_to_float(ops::swiglu_bf16(gate, up));
      EXPECT_FALSE(std::isnan(out)) << gate << " " << up;
      EXPECT_LE(std::abs(out), 1e-20f) << gate << " " << up;
      EXPECT_EQ(std::signbit(out), up > 0) << gate << " " << up;
    }
  }
}

class Fp8LinearSwiGluUnits : public drelix::testing::StreamTest {
 protected:
  std::vector<std::string> run(const drelix::Weight& w, int t, ActivationPolicy policy,
                               drelix::DeviceArena* arena) {
    return linear_test::captured_work(stream_, [&] {
      ops::linear_swiglu(Tensor(kFakeX, DType::BF16, {w.k, t}), w,
                         Tensor(kFakeOut, DType::BF16, {w.rows / 2, t}), policy, arena, stream_);
    });
  }
};

TEST_F(Fp8LinearSwiGluUnits, Refusals) {
  const auto w = linear_test::fake_weight(QType::FP8, 34816, 5120);
  const auto capture = [&](auto&& call) {
    return message_of([&] { linear_test::captured_work(stream_, call); });
  };
  EXPECT_EQ(capture([&] {
              ops::detail::fp8_linear_swiglu_decode(Tensor(kFakeX, DType::BF16, {5120, 1}), w.weight,
                                                    Tensor(kFakeOut, DType::BF16, {17408, 2}), stream_);
            }),
            "fp8 linear_swiglu decode: invalid exact problem");
  EXPECT_EQ(capture([&] {
              ops::detail::fp8_linear_swiglu_decode(Tensor(kFakeX, DType::BF16, {5120, 2}), w.weight,
                                                    Tensor(kFakeOut, DType::BF16, {17408, 2}), stream_);
            }),
            "fp8 linear_swiglu decode: invalid exact problem");
  for (const int t : {1, 5}) {
    EXPECT_EQ(capture([&] {
                ops::detail::fp8_linear_swiglu_small_t(Tensor(kFakeX, DType::BF16, {5120, t}), w.weight,
                                                       Tensor(kFakeOut, DType::BF16, {17408, t}), stream_);
              }),
              "fp8 linear_swiglu small-T: unsupported T")
        << t;
  }
  EXPECT_TRUE(linear_test::last_captured_work().empty());
  // A K that is no multiple of 32: refused after the mark, which rewinds.
  const auto odd = linear_test::fake_weight(QType::FP8, 34816, 5104);
  drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
  arena.allocate(256);
  EXPECT_EQ(capture([&] {
              ops::detail::fp8_linear_swiglu_a8(Tensor(kFakeX, DType::BF16, {5104, 3}), odd.weight,
                                                Tensor(kFakeOut, DType::BF16, {17408, 3}), &arena, stream_);
            }),
            "fp8 A8 workspace: invalid K");
  EXPECT_EQ(arena.offset(), 256u);
}

TEST_F(Fp8LinearSwiGluUnits, A8ScratchIsRefusedWithoutWorkspaceAndRewound) {
  const auto w = linear_test::fake_weight(QType::FP8, 34816, 5120);
  EXPECT_EQ(message_of([&] { run(w.weight, 3, ActivationPolicy::AllowA8, nullptr); }),
            "fp8 A8 linear_swiglu requires caller workspace");
  EXPECT_TRUE(linear_test::last_captured_work().empty());
  // One token and three or more take the A8 path, two tokens the A16 SIMT.
  struct Case {
    int t;
    ActivationPolicy policy;
    std::vector<std::string> work;
  };
  const std::vector<std::string> a8{"fp8_a8_quantize_kernel", "fp8_a8_linear_swiglu_reference"};
  const std::vector<std::string> a16{"linear_swiglu_reference"};
  for (const Case& c : {Case{1, ActivationPolicy::AllowA8, a8}, Case{2, ActivationPolicy::AllowA8, a16},
                        Case{3, ActivationPolicy::AllowA4, a8}, Case{65, ActivationPolicy::AllowA8, a8},
                        Case{1, ActivationPolicy::A16Only, a16}, Case{97, ActivationPolicy::A16Only, a16}}) {
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
    arena.allocate(256);
    EXPECT_EQ(run(w.weight, c.t, c.policy, &arena), c.work) << c.t;
    EXPECT_EQ(arena.offset(), 256u);
    EXPECT_EQ(arena.peak() - 256, ops::linear_swiglu_workspace(QType::FP8, 34816, 5120, c.policy, c.t, c.t))
        << c.t;
  }
  // The scale plane does not fit: the codes were carved, the throw rewinds.
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 3 * 5120 + 8});
  small.allocate(256);
  EXPECT_THROW(run(w.weight, 3, ActivationPolicy::AllowA8, &small), std::bad_alloc);
  EXPECT_EQ(small.offset(), 256u);
}

}  // namespace
