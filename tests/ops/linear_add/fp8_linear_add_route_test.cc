// The FP8 linear_add units: the band each T takes on both paths, the
// units' refusals in their order, and the A8 path's scratch: refused
// without a workspace before anything is enqueued, and the arena back at
// its offset after the call, also when the call throws. Calls are captured
// on a stream and never run; the kernels' arithmetic is checked under
// emulation (tests/emulation/linear_add_fp8_parity_test.cc).
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"
#include "ops/linear_add/fp8/fp8_linear_add_units.h"
#include "ops/linear_add/linear_add.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::kFakeOut;
using linear_test::kFakeX;
using linear_test::message_of;
using ops::ActivationPolicy;

TEST(Fp8LinearAddBands, EachTokenCountTakesItsBand) {
  using ops::detail::fp8_linear_add_a16_band;
  using ops::detail::fp8_linear_add_a8_band;
  const std::pair<int, int> a16[] = {{5, 0},  {8, 0},  {9, 1},  {16, 1},  {17, 2},  {32, 2},
                                     {33, 3}, {64, 3}, {65, 4}, {128, 4}, {129, 5}, {1 << 30, 5}};
  for (const auto& [t, band] : a16) EXPECT_EQ(fp8_linear_add_a16_band(t), band) << t;
  const std::pair<int, int> a8[] = {{1, 0}, {64, 0}, {65, 1}, {128, 1}, {129, 2}, {1 << 30, 2}};
  for (const auto& [t, band] : a8) EXPECT_EQ(fp8_linear_add_a8_band(t), band) << t;
  // The K 6144 and K 17408 sliced-K bands of 17-64 tokens differ.
  EXPECT_EQ(ops::detail::fp8_linear_add_shape(6144, 6).token_tile, 16);
  EXPECT_EQ(ops::detail::fp8_linear_add_shape(17408, 6).token_tile, 32);
  EXPECT_EQ(ops::detail::fp8_linear_add_shape(6144, 7).token_tile, 32);
  EXPECT_EQ(ops::detail::fp8_linear_add_shape(17408, 7).token_tile, 64);
}

class Fp8LinearAddUnits : public drelix::testing::StreamTest {
 protected:
  std::string unit_message(void (*unit)(const Tensor&, const drelix::Weight&, const Tensor&, cudaStream_t),
                           const drelix::Weight& w, int t) {
    return message_of([&] {
      unit(Tensor(kFakeX, DType::BF16, {w.k, t}), w, Tensor(kFakeOut, DType::BF16, {w.rows, t}), stream_);
    });
  }
  std::vector<std::string> run(const drelix::Weight& w, int t, ActivationPolicy policy,
                               drelix::DeviceArena* arena) {
    return linear_test::captured_work(stream_, [&] {
      ops::linear_add(Tensor(kFakeX, DType::BF16, {w.k, t}), w, Tensor(kFakeOut, DType::BF16, {w.rows, t}),
                      policy, arena, stream_);
    });
  }
};

TEST_F(Fp8LinearAddUnits, RefusalsInOrder) {
  const auto w = linear_test::fake_weight(QType::FP8, 5120, 6144);
  const auto gate = linear_test::fake_weight(QType::FP8, 34816, 5120);
  const auto odd = linear_test::fake_weight(QType::FP8, 4096, 6144);
  EXPECT_EQ(unit_message(ops::detail::fp8_linear_add_small_t, w.weight, 5),
            "fp8 linear_add small-T: unsupported T");
  // T is checked before the shape.
  EXPECT_EQ(unit_message(ops::detail::fp8_linear_add_small_t, gate.weight, 1),
            "fp8 linear_add small-T: unsupported T");
  EXPECT_EQ(unit_message(ops::detail::fp8_linear_add_small_t, gate.weight, 3),
            "fp8 linear_add small-T: unsupported problem");
  EXPECT_EQ(unit_message(ops::detail::fp8_linear_add_small_t, odd.weight, 3), "unsupported FP8 problem");
  EXPECT_EQ(unit_message(ops::detail::fp8_linear_add_decode, gate.weight, 1),
            "fp8 linear_add: unsupported problem");
  EXPECT_EQ(unit_message(ops::detail::fp8_linear_add_decode, odd.weight, 1), "unsupported FP8 problem");
}

TEST_F(Fp8LinearAddUnits, A8ScratchIsRefusedWithoutWorkspaceAndRewound) {
  const auto w = linear_test::fake_weight(QType::FP8, 5120, 17408);
  EXPECT_EQ(message_of([&] { run(w.weight, 25, ActivationPolicy::AllowA8, nullptr); }),
            "fp8 A8 linear_add requires caller workspace");
  // Nothing was enqueued before the refusal.
  EXPECT_TRUE(linear_test::last_captured_work().empty());
  drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
  arena.allocate(256);
  EXPECT_EQ(run(w.weight, 25, ActivationPolicy::AllowA4, &arena),
            (std::vector<std::string>{"fp8_a8_quantize_kernel", "fp8_a8_linear_reference"}));
  EXPECT_EQ(arena.offset(), 256u);
  EXPECT_EQ(arena.peak() - 256,
            ops::linear_add_workspace(QType::FP8, 5120, 17408, ActivationPolicy::AllowA4, 25, 25));
  // The scale plane does not fit: the codes were carved, the throw rewinds.
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 25 * 17408 + 64});
  small.allocate(256);
  EXPECT_THROW(run(w.weight, 25, ActivationPolicy::AllowA8, &small), std::bad_alloc);
  EXPECT_EQ(small.offset(), 256u);
}

}  // namespace
