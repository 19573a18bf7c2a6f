// ops::vision_pos_embed_add on the host backend: routes by width and patch
// count, the weighted four-tap mix against double precision (taps outside the
// grid skipped), the entry checks in their order and equal execution modes.
#include "ops/launcher/vision_pos_embed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/vision_pos_embed_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using testing::bf16_close;
using testing::sample_values;

// Calls only the planner, so no tensor memory is needed. Where warps_per_patch is non-zero, the
// grid is patches times that count: 256 * 16 = 4096 and 1023 * 5 = 5115. At 1024 patches, width
// 1152 moves to one group of 128 threads per patch and the count is 0. The general kernel spreads
// all values over groups of 128, rounded up: 10 * 1152 / 128 = 90, and 7 * 100 = 700 values need
// 6.
TEST(VisionPosEmbedPlan, RoutesAndWarpsPerPatch) {
  struct Case {
    std::int64_t d, p;
    // When false, even width 1152 falls back to the general kernel, as the ten-patch case shows.
    bool aligned4;
    const char* kernel;
    std::uint32_t grid, block;
    std::int32_t warps;
  };
  const std::vector<Case> cases = {
      {1152, 1, true, "vision_pos_embed_add_d1152_warp_kernel", 18, 32, 18},
      {1152, 256, true, "vision_pos_embed_add_d1152_warp_kernel", 4096, 32, 16},
      {1152, 1023, true, "vision_pos_embed_add_d1152_warp_kernel", 5115, 32, 5},
      {1152, 1024, true, "vision_pos_embed_add_d1152_kernel<128>", 1024, 128, 0},
      {1152, 10, false, "vision_pos_embed_add_kernel", 90, 128, 0},
      {100, 7, true, "vision_pos_embed_add_kernel", 6, 128, 0},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_vision_pos_embed_add(c.d, 64, c.p, c.aligned4);
    SCOPED_TRACE(std::to_string(c.d) + " " + std::to_string(c.p));
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.grid, 1, 1}));
    EXPECT_EQ(plan.launch.block, (LaunchDim{c.block, 1, 1}));
    EXPECT_EQ(plan.warps_per_patch, c.warps);
  }
}

class VisionPosEmbedTest : public testing::OpTest {};

// The op adds into x in place, so x_v keeps the values from before the call for the expected sum.
// Controls hold four entries per patch, read at 4 * patch + k, and table row i starts at i * d.
TEST_F(VisionPosEmbedTest, MixesFourTapsAndSkipsTapsOutsideTheGrid) {
  const int r = 6, p = 3;
  for (const int d : {1152, 10}) {
    const auto table_v = sample_values(static_cast<std::size_t>(d) * r, 1.0f, d);
    const auto x_v = sample_values(static_cast<std::size_t>(d) * p, 2.0f, d + 1);
    auto* table = bf16_buffer(table_v);
    auto* x = bf16_buffer(x_v);
    auto* idx = alloc<std::int32_t>(4 * p);
    auto* w = alloc<float>(4 * p);
    // With r = 6, patch 0 mixes four different rows. Patch 1 keeps only rows 5 and 4, since -1 and
    // 6 lie just outside at either end. Patch 2 names row 2 four times, which must add up to that
    // row once.
    const std::vector<std::int32_t> idx_v = {0, 1, 2, 3, 5, -1, 4, 6, 2, 2, 2, 2};
    // The two skipped taps weigh 9.0, so clamping them to an edge row would show clearly in the
    // result. The weights left in patch 1 sum to 0.75 and must not be rescaled to 1.
    const std::vector<float> w_v = {0.1f,  0.2f, 0.3f,  0.4f,  0.5f,  9.0f,
                                    0.25f, 9.0f, 0.25f, 0.25f, 0.25f, 0.25f};
    std::copy(idx_v.begin(), idx_v.end(), idx);
    std::copy(w_v.begin(), w_v.end(), w);
    vision_pos_embed_add(bf16(table, {d, r}), tensor(idx, DType::I32, {4, p}), tensor(w, DType::FP32, {4, p}),
                         bf16(x, {d, p}), stream_);
    // The loops below read x directly, so the stream's work has to be finished first.
    sync();
    for (int patch = 0; patch < p; ++patch) {
      for (int c = 0; c < d; ++c) {
        double acc = 0;
        for (int k = 0; k < 4; ++k) {
          const int i = idx_v[4 * patch + k];
          if (i >= 0 && i < r) acc += double(table_v[i * d + c]) * w_v[4 * patch + k];
        }
        const double expected = x_v[patch * d + c] + acc;
        // The absolute bound covers values where x and the mix nearly cancel: a tiny rounding
        // error is then large relative to the result.
        ASSERT_TRUE(bf16_close(drelix::bf16_to_float(x[patch * d + c]), expected) ||
                    std::fabs(drelix::bf16_to_float(x[patch * d + c]) - expected) < 1e-5)
            << "d " << d << " patch " << patch << " value " << c;
      }
    }
  }
}

// Some calls break two rules at once, and the message tells which check wins: types before shapes
// in the first call, dimensions before null data where x_null meets a table without rows.
TEST_F(VisionPosEmbedTest, EntryChecksRunInOrder) {
  auto* t = alloc<std::uint16_t>(64);
  auto* x = alloc<std::uint16_t>(64);
  auto* idx = alloc<std::int32_t>(16);
  auto* w = alloc<float>(16);
  const Tensor table = bf16(t, {4, 3});
  const Tensor indices = tensor(idx, DType::I32, {4, 2});
  const Tensor weights = tensor(w, DType::FP32, {4, 2});
  const Tensor xs = bf16(x, {4, 2});
  Tensor w_bf16 = weights;
  w_bf16.dtype = DType::BF16;
  Tensor table_no_rows = table;
  table_no_rows.ne[1] = 0;
  Tensor x_neg = xs;
  // Both table and x get width -4, so they still agree on D and only the sign is wrong.
  x_neg.ne[0] = -4;
  Tensor table_neg = table;
  table_neg.ne[0] = -4;
  Tensor x_strided = xs;
  // Four BF16 values take 8 bytes, so a step of 16 between patches leaves a gap.
  x_strided.nb[1] = 16;
  Tensor x_null = xs;
  x_null.data = 0;
  const std::string shapes = "vision_pos_embed_add: expected table [D,R], controls [4,P], x [D,P]";

  expect_error([&] { vision_pos_embed_add(table, indices, w_bf16, bf16(x, {5}), stream_); },
               "vision_pos_embed_add: table/x must be BF16, indices I32, weights FP32");
  expect_error([&] { vision_pos_embed_add(table, indices, weights, bf16(x, {4, 3}), stream_); }, shapes);
  expect_error(
      [&] {
        vision_pos_embed_add(table, tensor(idx, DType::I32, {3, 2}), weights, xs, stream_);
      },
      shapes);
  expect_error([&] { vision_pos_embed_add(bf16(t, {5, 3}), indices, weights, xs, stream_); }, shapes);
  expect_error([&] { vision_pos_embed_add(table_no_rows, indices, weights, x_null, stream_); },
               "vision_pos_embed_add: invalid dimensions");
  expect_error([&] { vision_pos_embed_add(table_neg, indices, weights, x_neg, stream_); },
               "vision_pos_embed_add: invalid dimensions");
  expect_error([&] { vision_pos_embed_add(table, indices, weights, x_strided, stream_); },
               "vision_pos_embed_add: tensors must be contiguous");
  expect_error([&] { vision_pos_embed_add(table, indices, weights, x_null, stream_); },
               "vision_pos_embed_add: tensor data must be non-null");

  // No patches: nothing enqueued.
  Tensor no_patches = x_null;
  // With P = 0, null addresses in x and both controls are accepted instead of raising the
  // null-data error.
  no_patches.ne[1] = 0;
  Tensor no_controls = tensor(idx, DType::I32, {4, 1});
  no_controls.ne[1] = 0;
  no_controls.data = 0;
  Tensor no_weights = no_controls;
  no_weights.dtype = DType::FP32;
  drelix::host::set_call_log_enabled(true);
  // Clearing just before the call means that a logged entry can only come from it.
  drelix::host::clear_call_log();
  vision_pos_embed_add(table, no_controls, no_weights, no_patches, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(VisionPosEmbedTest, RunsAlikeEagerDeferredAndCaptured) {
  const auto table_v = sample_values(1152 * 4, 1.0f, 3);
  auto* table = bf16_buffer(table_v);
  auto* x = alloc<std::uint16_t>(1152 * 2);
  auto* idx = alloc<std::int32_t>(8);
  auto* w = alloc<float>(8);
  for (int i = 0; i < 8; ++i) {
    idx[i] = i % 4;
    // Multiples of 0.125 are exact in float. Both patches use rows 0 to 3, but their weights sum
    // to 1.25 and 3.25, so their results differ.
    w[i] = 0.125f * (i + 1);
  }
  // x is refilled with 1.0 because the op accumulates into it; a mode starting from another mode's
  // output would give a different sum.
  expect_same_in_all_modes([&] { std::fill(x, x + 1152 * 2, drelix::float_to_bf16(1.0f)); },
                           [&] {
                             vision_pos_embed_add(bf16(table, {1152, 4}), tensor(idx, DType::I32, {4, 2}),
                                                  tensor(w, DType::FP32, {4, 2}), bf16(x, {1152, 2}),
                                                  stream_);
                           },
                           [&] { return raw(x, 1152 * 2); });
}

}  // namespace
}  // namespace ops
