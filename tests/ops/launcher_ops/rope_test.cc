// Rotary embedding on the host backend: routes by geometry and token count,
// the entry checks in their order, rotations against double precision in the
// text, MRoPE, vision and DFlash modes, and equal execution in all modes.
#include "ops/launcher/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/rope_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using testing::bf16_close;
using testing::sample_values;

// Builds the planner's input by hand, so the routes can be tested without tensors. m carries the
// number of position components (1 text, 2 vision, 3 MRoPE), and kh = 0 stands for the one-tensor
// form. The dflash flag is derived here: only one-dimensional positions with D128, R128 and theta
// exactly 1e7 set it, so the row with theta 1e6 falls to the generic kernel.
detail::RopeGeometry geometry(int m, int d, int r, float theta, int qh, int kh, std::int64_t t,
                              bool aligned4 = true) {
  detail::RopeGeometry g;
  g.head_dim = d;
  g.q_heads = qh;
  g.k_heads = kh;
  g.tokens = t;
  g.angles.positions_mode = m;
  g.angles.rotary_dim = r;
  g.angles.theta = theta;
  g.angles.dflash = m == 1 && d == 128 && r == 128 && theta == 10000000.0f;
  g.aligned4 = aligned4;
  return g;
}

// Each row pins kernel name, grid and block for one geometry, with neighbouring token counts on
// either side of a switch. In the split routes the grid counts groups of heads: 16 tokens * 40
// heads / 5 = 128, and 17 * 40 / 8 = 85. From 401 tokens on, the grid goes back to one block per
// token. Geometry without a fixed instance, such as 3 heads, R128 at D256 or aligned4 = false,
// goes to the generic kernel.
TEST(RopePlans, RoutesByGeometryAndTokens) {
  struct Case {
    detail::RopeGeometry g;
    const char* kernel;
    std::uint32_t grid, block;
  };
  const float t7 = 10000000.0f;
  // The first template argument follows the mode: 0 for D256/R64 text, 1 for dflash, 2 for MRoPE,
  // 3 for vision. In the D256 rows with few tokens the block is 32 threads per head, for example
  // (24 + 4) * 32 = 896, and it shrinks at high token counts: 18 heads give 576 at 5 tokens, 192
  // at 1024 and 128 at 1025.
  const std::vector<Case> cases = {
      {geometry(1, 128, 128, t7, 32, 8, 16), "rope_fixed_split_kernel<1, 32, 8, 5>", 128, 160},
      {geometry(1, 128, 128, t7, 32, 8, 17), "rope_fixed_split_kernel<1, 32, 8, 8>", 85, 256},
      {geometry(1, 128, 128, t7, 32, 8, 400), "rope_fixed_split_kernel<1, 32, 8, 8>", 2000, 256},
      {geometry(1, 128, 128, t7, 32, 8, 401), "rope_fixed_kernel<1, 32, 8>", 401, 160},
      {geometry(1, 128, 128, 1000000.0f, 32, 8, 3), "rope_generic_kernel", 3, 128},
      {geometry(1, 256, 64, t7, 24, 4, 6), "rope_fixed_kernel<0, 24, 4>", 6, 896},
      {geometry(3, 256, 64, t7, 24, 4, 1020), "rope_fixed_kernel<2, 24, 4>", 1020, 256},
      {geometry(1, 256, 64, t7, 16, 2, 1024), "rope_fixed_kernel<0, 16, 2>", 1024, 192},
      {geometry(3, 256, 64, t7, 16, 2, 5), "rope_fixed_kernel<2, 16, 2>", 5, 576},
      {geometry(1, 256, 64, t7, 16, 2, 1025), "rope_fixed_kernel<0, 16, 2>", 1025, 128},
      {geometry(2, 72, 72, 10000.0f, 16, 16, 9), "rope_fixed_kernel<3, 16, 16>", 9, 128},
      {geometry(1, 256, 64, t7, 24, 4, 6, false), "rope_generic_kernel", 6, 128},
      {geometry(1, 256, 128, t7, 24, 4, 6), "rope_generic_kernel", 6, 128},
      // One-tensor instances.
      {geometry(1, 128, 128, t7, 32, 0, 6), "rope_fixed_kernel<1, 32, 0>", 6, 1024},
      {geometry(1, 128, 128, t7, 8, 0, 6), "rope_fixed_kernel<1, 8, 0>", 6, 256},
      {geometry(1, 128, 128, t7, 8, 0, 1021), "rope_fixed_kernel<1, 8, 0>", 1021, 192},
      {geometry(1, 256, 64, t7, 24, 0, 2), "rope_fixed_kernel<0, 24, 0>", 2, 768},
      {geometry(3, 256, 64, t7, 16, 0, 2), "rope_fixed_kernel<2, 16, 0>", 2, 512},
      {geometry(1, 256, 64, t7, 4, 0, 2000), "rope_fixed_kernel<0, 4, 0>", 2000, 128},
      {geometry(3, 256, 64, t7, 2, 0, 2), "rope_fixed_kernel<2, 2, 0>", 2, 64},
      {geometry(2, 72, 72, 10000.0f, 16, 0, 2), "rope_fixed_kernel<3, 16, 0>", 2, 128},
      {geometry(1, 256, 64, t7, 3, 0, 2), "rope_generic_kernel", 2, 128},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_rope(c.g);
    // Several rows share a kernel name, so a failure is told apart by the grid and block values
    // printed with it.
    SCOPED_TRACE(c.kernel);
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.grid, 1, 1}));
    EXPECT_EQ(plan.launch.block, (LaunchDim{c.block, 1, 1}));
  }
}

// Adds position input to the shared fixture. The tests follow one pattern: fill buffers from
// sample_values, run the operation in place on stream_, sync, then compare against the host copy
// of the values from before the call.
class RopeTest : public testing::OpTest {
 protected:
  // Writes straight through the device pointer, which works because this backend's device memory
  // is host memory. The buffer belongs to the fixture and is freed in TearDown. For [T,2] and
  // [T,3] tensors the values are laid out component after component, not token after token.
  std::int32_t* positions(const std::vector<std::int32_t>& values) {
    auto* p = alloc<std::int32_t>(values.size());
    std::copy(values.begin(), values.end(), p);
    return p;
  }
};

// Expected rotation of one head in double precision given per-pair angles.
void expect_rotated(const std::vector<float>& before, const std::uint16_t* after, int d, int r,
                    const std::vector<double>& angles, const std::string& where) {
  // Element p pairs with element p + half, not with its direct neighbour. For r = 64, elements 8
  // and 40 form pair 8 and share angles[8].
  const int half = r / 2;
  // The largest input of the head scales the second tolerance below. When a*cos and b*sin nearly
  // cancel, the result is close to zero and one BF16 step there is far smaller than the rounding
  // error of the terms, so a purely relative bound would reject correct results.
  double magnitude = 0;
  for (float v : before) magnitude = std::max(magnitude, double(std::fabs(v)));
  for (int i = 0; i < d; ++i) {
    // Elements at or beyond r keep this value and are compared for exact equality, since the
    // operation must not even rewrite them with rounding.
    double expected = before[i];
    if (i < r) {
      const int p = i % half;
      const double a = before[p];
      const double b = before[p + half];
      expected = i < half ? a * std::cos(angles[p]) - b * std::sin(angles[p])
                          : a * std::sin(angles[p]) + b * std::cos(angles[p]);
    }
    const float got = drelix::bf16_to_float(after[i]);
    if (i >= r) {
      ASSERT_EQ(got, before[i]) << where << " element " << i << " beyond the rotary dim changed";
    } else {
      // One BF16 step at the expected value is enough, or else an error under 0.4% of the head's
      // largest input, which is about 0.008 for inputs near 2. ASSERT leaves only this helper, so
      // the calling test goes on to its next head.
      ASSERT_TRUE(bf16_close(got, expected, 1.0) || std::fabs(got - expected) < magnitude * 4e-3)
          << where << " element " << i << ": " << got << " vs " << expected;
    }
  }
}

// Covers the two-tensor entry with a q view whose token stride is wider than its heads, next to a
// dense k. Both must be rotated by the same angles, although their tokens lie at different
// distances in memory.
TEST_F(RopeTest, TextModeRotatesTheRotaryPartOfEveryHeadInsideAWideRow) {
  // D 256, R 64, 2 q heads and 1 k head, q heads inside rows of 600 elements.
  const int d = 256, t = 3, row = 600;
  // The whole row is filled, including the 88 elements after the two heads, so that a write into
  // the gap changes a known value.
  const auto q_v = sample_values(static_cast<std::size_t>(row) * t, 2.0f, 1);
  const auto k_v = sample_values(static_cast<std::size_t>(d) * t, 2.0f, 2);
  auto* q = bf16_buffer(q_v);
  auto* k = bf16_buffer(k_v);
  auto* pos = positions({0, 7, 1234});
  Tensor tq = bf16(q, {d, 2, t});
  // Strides are in bytes: 600 BF16 values make 1200, against 1024 for two dense heads of 256.
  tq.nb[2] = 2LL * row;
  const Tensor tk = bf16(k, {d, 1, t});
  rope(tensor(pos, DType::I32, {t}), 64, 10000000.0f, tq, tk, stream_);
  sync();
  for (int tok = 0; tok < t; ++tok) {
    const double p = std::vector<int>{0, 7, 1234}[tok];
    std::vector<double> angles(32);
    // Pair i turns by position * theta^(-2i/R). Pair 0 turns by the position itself in radians,
    // and token 0 at position 0 has only zero angles.
    for (int i = 0; i < 32; ++i) angles[i] = p * std::pow(1e7, -2.0 * i / 64);
    for (int h = 0; h < 2; ++h) {
      // Heads are d apart inside a row while tokens are a full row apart: head 1 of token 2 starts
      // at 2 * 600 + 256 = 1456.
      const std::size_t base = static_cast<std::size_t>(tok) * row + h * d;
      expect_rotated(std::vector<float>(q_v.begin() + base, q_v.begin() + base + d), q + base, d, 64, angles,
                     "q token " + std::to_string(tok));
    }
    // k has a single dense head, so its tokens are d elements apart and do not follow q's row
    // width.
    const std::size_t kb = static_cast<std::size_t>(tok) * d;
    expect_rotated(std::vector<float>(k_v.begin() + kb, k_v.begin() + kb + d), k + kb, d, 64, angles,
                   "k token " + std::to_string(tok));
    // The rest of the wide row is untouched.
    for (int i = 2 * d; i < row; ++i) {
      ASSERT_EQ(drelix::bf16_to_float(q[tok * row + i]), q_v[tok * row + i]) << i;
    }
  }
}

// When the three position components agree, the way MRoPE shares the pairs out between them cannot
// matter, so the output must match text mode bit for bit. This compares two routes with each other
// and needs no expected angles.
TEST_F(RopeTest, MropeWithEqualComponentsEqualsTextRope) {
  const int d = 256, t = 2;
  const auto v = sample_values(static_cast<std::size_t>(d) * 3 * t, 2.0f, 3);
  auto* text_q = bf16_buffer(v);
  auto* mrope_q = bf16_buffer(v);
  auto* text_pos = positions({5, 300});
  // The [T,3] layout stores T values per component, hence the pair {5, 300} three times over.
  auto* mrope_pos = positions({5, 300, 5, 300, 5, 300});
  rope_tensor(tensor(text_pos, DType::I32, {t}), 64, 10000000.0f, bf16(text_q, {d, 3, t}), stream_);
  rope_tensor(tensor(mrope_pos, DType::I32, {t, 3}), 64, 10000000.0f, bf16(mrope_q, {d, 3, t}), stream_);
  sync();
  EXPECT_EQ(raw(text_q, v.size()), raw(mrope_q, v.size()));
  // Guards against both calls doing nothing, which would also leave the two buffers equal.
  EXPECT_NE(raw(text_q, v.size()), raw(bf16_buffer(v), v.size()));
}

// Here R equals D, so every element rotates and nothing passes through. Token 0 has row 3 and
// column 9, token 1 has row 11 and column 2; they all differ, so swapped components or tokens
// would show.
TEST_F(RopeTest, VisionModeTakesRowAndColumnPositions) {
  const int d = 72, t = 2;
  const auto v = sample_values(static_cast<std::size_t>(d) * 2 * t, 2.0f, 4);
  auto* q = bf16_buffer(v);
  auto* pos = positions({3, 11, 9, 2});  // rows {3, 11}, columns {9, 2}
  rope_tensor(tensor(pos, DType::I32, {t, 2}), 72, 10000.0f, bf16(q, {d, 2, t}), stream_);
  sync();
  const int rows[] = {3, 11};
  const int cols[] = {9, 2};
  for (int tok = 0; tok < t; ++tok) {
    std::vector<double> angles(36);
    for (int i = 0; i < 36; ++i) {
      // The 36 pairs split in two halves: 0 to 17 use the row, 18 to 35 the column, and the
      // frequency index restarts at 18. Pair 18 of token 1 therefore turns by column 2 * 1 = 2
      // radians.
      angles[i] = (i < 18 ? rows[tok] : cols[tok]) * std::pow(1e4, -2.0 * (i % 18) / 36);
    }
    for (int h = 0; h < 2; ++h) {
      const std::size_t base = (static_cast<std::size_t>(tok) * 2 + h) * d;
      expect_rotated(std::vector<float>(v.begin() + base, v.begin() + base + d), q + base, d, 72, angles,
                     "vision token " + std::to_string(tok));
    }
  }
}

TEST_F(RopeTest, DflashAnglesStayAccurateAtLargePositions) {
  // Position 1e6: a single-precision angle would be off by ~0.06 rad; the
  // double-precision reduction keeps the rotation exact to BF16.
  const int d = 128, t = 2;
  const auto v = sample_values(static_cast<std::size_t>(d) * 8 * t, 2.0f, 5);
  auto* q = bf16_buffer(v);
  auto* pos = positions({0, 1000000});
  rope_tensor(tensor(pos, DType::I32, {t}), 128, 10000000.0f, bf16(q, {d, 8, t}), stream_);
  sync();
  for (int tok = 0; tok < t; ++tok) {
    std::vector<double> angles(64);
    for (int i = 0; i < 64; ++i) angles[i] = (tok == 0 ? 0.0 : 1e6) * std::pow(1e7, -2.0 * i / 128);
    for (int h = 0; h < 8; ++h) {
      const std::size_t base = (static_cast<std::size_t>(tok) * 8 + h) * d;
      if (tok == 0) {
        // Position 0 is the identity rotation, so the codes are compared bit for bit instead of
        // within a tolerance. Encoding v again reproduces the input because sample_values has
        // already rounded it to BF16.
        for (int i = 0; i < d; ++i) ASSERT_EQ(q[base + i], drelix::float_to_bf16(v[base + i]));
        continue;
      }
      expect_rotated(std::vector<float>(v.begin() + base, v.begin() + base + d), q + base, d, 128, angles,
                     "dflash head " + std::to_string(h));
    }
  }
}

// Most calls carry more than one fault, and the expected message shows which check comes first.
// Moving a check in the operation breaks a case here even if each fault is still caught. The calls
// throw before touching data, so the shapes need not fit the buffers.
TEST_F(RopeTest, EntryChecksRunInOrder) {
  auto* a = alloc<std::uint16_t>(256 * 4 * 4);
  auto* b = alloc<std::uint16_t>(256 * 4 * 4);
  auto* pos = positions({1, 2});
  const Tensor p = tensor(pos, DType::I32, {2});
  const Tensor q = bf16(a, {256, 2, 2});
  const Tensor k = bf16(b, {256, 1, 2});
  Tensor p_f32 = p;
  p_f32.dtype = DType::FP32;
  Tensor q_f32 = q;
  q_f32.dtype = DType::FP32;
  Tensor q_neg = q;
  q_neg.ne[1] = -1;
  Tensor q_huge = q;
  // The element count becomes 256 * 2^30 * 2 * 2^30 = 2^69, beyond int64, though each dimension is
  // valid alone.
  q_huge.ne[1] = q_huge.ne[3] = 1 << 30;
  Tensor q_no_heads = q;
  q_no_heads.ne[1] = 0;
  Tensor q_bad_stride = q;
  // Two bytes less than the 1024 of two dense heads, so consecutive tokens would overlap.
  q_bad_stride.nb[2] = 2 * 256 * 2 - 2;
  Tensor q_odd_stride = q;
  // Large enough for the heads, but 1025 bytes is no whole number of BF16 values.
  q_odd_stride.nb[2] = 2 * 256 * 2 + 1;
  Tensor p_null = p;
  p_null.data = 0;
  Tensor q_null = q;
  q_null.data = 0;
  Tensor p_strided = p;
  // Eight bytes between I32 positions leaves gaps, which the operation rejects for positions
  // although q may have wide rows.
  p_strided.nb[0] = 8;
  const float t7 = 10000000.0f;

  // Type of positions, then theta, then rotary_dim, then the type of q/k: each following call
  // mends the fault just reported and leaves the later ones in.
  expect_error([&] { rope(p_f32, 3, -1.0f, q_f32, k, stream_); }, "rope: positions must be I32");
  expect_error([&] { rope(p, 3, 0.0f, q_f32, k, stream_); }, "rope: theta must be positive and finite");
  expect_error([&] { rope(p, 3, t7, q_f32, k, stream_); }, "rope: rotary_dim must be positive and even");
  expect_error([&] { rope(p, 0, t7, q_f32, k, stream_); }, "rope: rotary_dim must be positive and even");
  expect_error([&] { rope(p, 64, t7, q, q_f32, stream_); }, "rope: q/k must be BF16");
  expect_error([&] { rope_tensor(p, 64, t7, q_f32, stream_); }, "rope: tensor must be BF16");
  expect_error([&] { rope(p, 64, t7, q_neg, k, stream_); }, "rope: q dimensions must be nonnegative");
  expect_error([&] { rope(p, 64, t7, q_huge, k, stream_); }, "rope: tensor size overflows int64");
  expect_error([&] { rope(tensor(pos, DType::I32, {3}), 64, t7, q, k, stream_); },
               "rope: positions must have shape [T], [T,2], or [T,3]");
  // The second dimension of positions selects the mode, so these two-component positions ask for
  // vision and fail on the head size of 256.
  expect_error(
      [&] {
        rope(tensor(pos, DType::I32, {2, 2}), 64, t7, q, k, stream_);
      },
      "rope: 2-D Vision mode requires head_dim=rotary_dim=72");
  expect_error(
      [&] {
        rope(p, 64, t7, bf16(a, {128, 2, 2}), k, stream_);
      },
      "rope: Text mode requires D256 or one-dimensional D128/R128");
  expect_error([&] { rope(p, 258, t7, q, k, stream_); },
               "rope: Text mode requires D256 or one-dimensional D128/R128");
  expect_error(
      [&] {
        rope(tensor(pos, DType::I32, {2, 3}), 128, t7, q, k, stream_);
      },
      "rope: 3-D Text MRoPE requires rotary_dim=64");
  // q without heads is reported ahead of the bad stride in k.
  expect_error([&] { rope(p, 64, t7, q_no_heads, q_bad_stride, stream_); },
               "rope: q must have positive heads");
  expect_error([&] { rope(p, 64, t7, q, bf16(b, {256, 1, 3}), stream_); }, "rope: invalid k shape");
  expect_error([&] { rope(p, 64, t7, q_bad_stride, k, stream_); }, "rope: invalid q strides");
  expect_error([&] { rope_tensor(p, 64, t7, q_odd_stride, stream_); }, "rope: invalid tensor strides");
  expect_error([&] { rope(p_strided, 64, t7, q_null, k, stream_); }, "rope: positions must be contiguous");
  expect_error([&] { rope(p_null, 64, t7, q_null, k, stream_); }, "rope: positions data must be non-null");
  expect_error([&] { rope(p, 64, t7, q, q_null, stream_); }, "rope: q/k data must be non-null");
  expect_error([&] { rope_tensor(p, 64, t7, q_null, stream_); }, "rope: tensor data must be non-null");

  // No tokens: nothing enqueued, null data and positions accepted.
  drelix::host::set_call_log_enabled(true);
  // Cleared after logging is switched on, so the log holds only what the empty call below does.
  drelix::host::clear_call_log();
  Tensor empty_p = p_null;
  empty_p.ne[0] = 0;
  Tensor empty_q = q_null;
  empty_q.ne[2] = 0;
  rope(empty_p, 64, t7, empty_q, empty_q, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

// rope overwrites its inputs, so reset has to rewrite both q and k before each mode; without it
// the second run would rotate values that were already rotated.
TEST_F(RopeTest, RopeRunsAlikeEagerDeferredAndCaptured) {
  const int d = 128, t = 3;
  const auto qv = sample_values(static_cast<std::size_t>(d) * 32 * t, 2.0f, 8);
  const auto kv = sample_values(static_cast<std::size_t>(d) * 8 * t, 2.0f, 9);
  auto* q = bf16_buffer(qv);
  auto* k = bf16_buffer(kv);
  auto* pos = positions({4, 5, 900});
  expect_same_in_all_modes(
      [&] {
        for (std::size_t i = 0; i < qv.size(); ++i) q[i] = drelix::float_to_bf16(qv[i]);
        for (std::size_t i = 0; i < kv.size(); ++i) k[i] = drelix::float_to_bf16(kv[i]);
      },
      [&] {
        rope(tensor(pos, DType::I32, {t}), 128, 10000000.0f, bf16(q, {d, 32, t}), bf16(k, {d, 8, t}),
             stream_);
      },
      [&] {
        // q and k are joined into one result, so a difference in either tensor fails the
        // comparison.
        auto out = raw(q, qv.size());
        const auto ks = raw(k, kv.size());
        out.insert(out.end(), ks.begin(), ks.end());
        return out;
      });
}

}  // namespace
}  // namespace ops
