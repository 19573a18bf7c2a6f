// ops::causal_conv1d on the host backend: routes and grids, outputs and the
// new state against a straightforward double-precision convolution, in-place
// state, route invariance, the entry checks in their order, and equal
// execution modes.
#include "ops/launcher/causal_conv1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/causal_conv1d_plan.h"

namespace ops {
namespace {

using drelix::Tensor;
using testing::bf16_close;
using testing::sample_values;

// The first argument picks a listed profile: 0 goes with 8192 channels and 1 with 10240. Any other
// index or a mismatched channel count is a logic_error, as the last two lines check.
TEST(CausalConvPlan, RoutesGridsAndLimits) {
  // 32 tokens is the largest small-T case. The 8192 channels are spread over 256 blocks, 32
  // channels to a block.
  auto plan = detail::plan_causal_conv1d(0, 8192, 32);
  EXPECT_EQ(plan.route, detail::CausalConvRoute::SmallT);
  EXPECT_EQ(plan.launch.grid, (LaunchDim{256, 1, 1}));
  EXPECT_EQ(plan.launch.block, (LaunchDim{32, 32, 1}));
  // One more token switches to prefill, which uses 16 blocks per token, so a block covers 8192 /
  // 16 = 512 channels. The new state is written by a second launch.
  plan = detail::plan_causal_conv1d(0, 8192, 33);
  EXPECT_EQ(plan.route, detail::CausalConvRoute::Prefill);
  EXPECT_EQ(plan.launch.grid, (LaunchDim{33 * 16, 1, 1}));
  EXPECT_EQ(plan.launch.block, (LaunchDim{256, 1, 1}));
  EXPECT_STREQ(plan.state_launch.kernel, "causal_conv1d_prefill_state_kernel");
  EXPECT_EQ(plan.state_launch.grid, (LaunchDim{32, 1, 1}));
  plan = detail::plan_causal_conv1d(1, 10240, 40);
  // The same 512 channels per block give 10240 / 512 = 20 blocks per token.
  EXPECT_EQ(plan.launch.grid.x, 40u * 20u);
  // The numbers in the kernel name are half the split sizes 2048, 2048 and 6144, that is, counts
  // of BF16 pairs.
  EXPECT_NE(std::string(plan.launch.kernel).find("1024, 1024, 3072"), std::string::npos);
  // The block count must fit a signed 32-bit integer. 134217727 * 16 = 2147483632 fits, and one
  // more token gives 2^31. For the wider profile, 107374182 * 20 = 2147483640 fits and the next
  // token gives 2147483660.
  EXPECT_NO_THROW(detail::plan_causal_conv1d(0, 8192, 134217727));
  EXPECT_THROW(detail::plan_causal_conv1d(0, 8192, 134217728), std::overflow_error);
  EXPECT_NO_THROW(detail::plan_causal_conv1d(1, 10240, 107374182));
  EXPECT_THROW(detail::plan_causal_conv1d(1, 10240, 107374183), std::overflow_error);
  EXPECT_THROW(detail::plan_causal_conv1d(2, 8192, 3), std::logic_error);
  EXPECT_THROW(detail::plan_causal_conv1d(1, 8192, 3), std::logic_error);
}

class CausalConvTest : public testing::OpTest {
 protected:
  struct Operands {
    std::uint16_t *x, *weight, *state_in, *state_out, *out[3];
    int c, t, third;
  };
  // Keeps the float inputs in the fixture's vectors for the reference computation, so only the
  // Operands from the latest call can be checked against the definition.
  Operands make(int c, int t, std::uint32_t seed) {
    Operands o{};
    o.c = c;
    o.t = t;
    // Gives 4096 for C = 8192, 6144 for C = 10240 and 256 for C = 512.
    o.third = c > 4096 ? c - 4096 : c / 2;  // small splits: a half of the channels
    x_v_ = sample_values(static_cast<std::size_t>(c) * t, 2.0f, seed);
    w_v_ = sample_values(static_cast<std::size_t>(c) * 4, 1.0f, seed + 1);
    s_v_ = sample_values(static_cast<std::size_t>(c) * 3, 2.0f, seed + 2);
    o.x = bf16_buffer(x_v_);
    o.weight = bf16_buffer(w_v_);
    o.state_in = bf16_buffer(s_v_);
    o.state_out = alloc<std::uint16_t>(static_cast<std::size_t>(c) * 3);
    // The first two outputs are sized for 2048 channels whatever C is; the 512-channel test uses
    // only the first 128 * t values of each.
    o.out[0] = alloc<std::uint16_t>(2048 * static_cast<std::size_t>(t));
    o.out[1] = alloc<std::uint16_t>(2048 * static_cast<std::size_t>(t));
    o.out[2] = alloc<std::uint16_t>(static_cast<std::size_t>(o.third) * t);
    return o;
  }
  // With in_place the same storage is passed as old and new state, so state_in is overwritten and
  // a second run would start from different history. The fixed 2048-wide outputs limit this helper
  // to the listed splits.
  void run(const Operands& o, bool in_place) {
    causal_conv1d(bf16(o.x, {o.c, o.t}), bf16(o.weight, {o.c, 4}), bf16(o.state_in, {o.c, 3}),
                  bf16(in_place ? o.state_in : o.state_out, {o.c, 3}), bf16(o.out[0], {2048, o.t}),
                  bf16(o.out[1], {2048, o.t}), bf16(o.out[2], {o.third, o.t}), stream_);
  }
  // Maps a channel of the unsplit result to its output. Channel 5000 lies in the third one at
  // offset 5000 - 4096 = 904 of the token's row. Rows are stored token by token.
  float output(const Operands& o, int c, int t) const {
    if (c < 2048) return drelix::bf16_to_float(o.out[0][t * 2048 + c]);
    if (c < 4096) return drelix::bf16_to_float(o.out[1][t * 2048 + c - 2048]);
    return drelix::bf16_to_float(o.out[2][static_cast<std::int64_t>(t) * o.third + c - 4096]);
  }
  // Straightforward double-precision convolution of the original inputs.
  void expect_matches_definition(const Operands& o, const std::uint16_t* new_state) const {
    const int c_n = o.c;
    // An odd step alternates between even and odd channels, so both halves of a BF16 pair are
    // visited, and it reaches all three outputs.
    for (int c = 0; c < c_n; c += 97) {
      for (int t = 0; t < o.t; ++t) {
        double acc = 0;
        for (int k = 0; k < 4; ++k) {
          // Weight column 3 meets the current token and column 0 the one three steps back. A
          // negative s falls in the old state, whose column is s + 3 = t + k: for t = 1 and k = 1,
          // s is -1 and the newest state column, 2, is read.
          const int s = t - 3 + k;
          const double u = s >= 0 ? x_v_[c + c_n * s] : s_v_[c + c_n * (t + k)];
          acc += w_v_[c + c_n * k] * u;
        }
        // This is SiLU of the convolution sum, acc * sigmoid(acc).
        const double y = acc / (1 + std::exp(-acc));
        // The absolute bound is for results near zero, where a relative comparison in BF16 steps
        // is too strict.
        ASSERT_TRUE(bf16_close(output(o, c, t), y, 1.0) || std::fabs(output(o, c, t) - y) < 1e-5)
            << "channel " << c << " token " << t;
      }
      // The new state is the last three columns of the old state followed by x. With T = 1 it is
      // old columns 1 and 2 and then token 0; from T = 3 on it comes from x alone.
      for (int j = 0; j < 3; ++j) {
        const int s = o.t - 3 + j;
        const float expected = s >= 0 ? x_v_[c + c_n * s] : s_v_[c + c_n * (o.t + j)];
        // State values are copied and not computed, so they must match exactly. This relies on
        // sample_values returning numbers that BF16 holds without rounding.
        ASSERT_EQ(drelix::bf16_to_float(new_state[c + c_n * j]), expected) << c << " " << j;
      }
    }
  }
  std::vector<float> x_v_, w_v_, s_v_;
};

TEST_F(CausalConvTest, OutputsAndStateFollowTheDefinitionOnBothRoutes) {
  for (const int c : {8192, 10240}) {
    // 1 and 2 tokens leave part of the old state in the new one, 3 is the first count that
    // replaces it fully, and 33 is the first on the prefill route.
    for (const int t : {1, 2, 3, 33}) {
      SCOPED_TRACE(std::to_string(c) + " x " + std::to_string(t));
      const Operands o = make(c, t, static_cast<std::uint32_t>(c + t));
      run(o, false);
      sync();
      // An ASSERT inside the helper leaves only the helper, so the remaining combinations still
      // run.
      expect_matches_definition(o, o.state_out);
    }
  }
}

TEST_F(CausalConvTest, UnlistedSplitsRunOnlyUnderStructuralAdmission) {
  // The small test model's split: C 512 as 128 + 128 + 256 channels.
  for (const int t : {3, 40}) {
    SCOPED_TRACE(t);
    const Operands o = make(512, t, 21);
    // Kept as a lambda because the identical call must succeed first and then be refused once
    // exact admission is on.
    const auto call = [&] {
      causal_conv1d(bf16(o.x, {512, t}), bf16(o.weight, {512, 4}), bf16(o.state_in, {512, 3}),
                    bf16(o.state_out, {512, 3}), bf16(o.out[0], {128, t}), bf16(o.out[1], {128, t}),
                    bf16(o.out[2], {256, t}), stream_);
    };
    call();
    sync();
    // As in the fixture's helper, an odd step visits both halves of a pair. The reference is
    // written out again here because the helper assumes 2048-wide outputs.
    for (int c = 0; c < 512; c += 7) {
      for (int tok = 0; tok < t; ++tok) {
        double acc = 0;
        for (int k = 0; k < 4; ++k) {
          const int s = tok - 3 + k;
          acc += w_v_[c + 512 * k] * (s >= 0 ? x_v_[c + 512 * s] : s_v_[c + 512 * (tok + k)]);
        }
        const double y = acc / (1 + std::exp(-acc));
        const float got = c < 128   ? drelix::bf16_to_float(o.out[0][tok * 128 + c])
                          : c < 256 ? drelix::bf16_to_float(o.out[1][tok * 128 + c - 128])
                                    : drelix::bf16_to_float(o.out[2][tok * 256 + c - 256]);
        ASSERT_TRUE(bf16_close(got, y, 1.0) || std::fabs(got - y) < 1e-5) << c << " " << tok;
      }
    }
    // Admission is narrowed until the end of the iteration; the next iteration needs the wider
    // rule back for its first call to be accepted.
    testing::ExactAdmission exact;
    expect_error(call, "causal_conv1d: split received an unregistered row profile");
  }
  // 512 channels fill one prefill block per token, hence 40 blocks for 40 tokens.
  const auto plan = detail::plan_causal_conv1d_unlisted(512, 40, 128, 128, 256);
  EXPECT_STREQ(plan.launch.kernel, "causal_conv1d_prefill_pairs_kernel");
  EXPECT_EQ(plan.launch.grid.x, 40u);
}

TEST_F(CausalConvTest, InPlaceStateEqualsDisjointStorage) {
  // With 2 tokens, column 2 of the old state becomes column 0 of the new one, so a write in the
  // wrong order would destroy input. With 40 tokens the new state comes from x only.
  for (const int t : {2, 40}) {
    const Operands o = make(8192, t, 3);
    // The disjoint run has to come first, since it leaves state_in intact for the in-place run.
    run(o, false);
    sync();
    // The results are copied out because the second run writes to the same output buffer.
    const auto disjoint_out = raw(o.out[2], static_cast<std::size_t>(o.third) * t);
    const auto disjoint_state = raw(o.state_out, 8192 * 3);
    run(o, true);
    sync();
    EXPECT_EQ(raw(o.out[2], static_cast<std::size_t>(o.third) * t), disjoint_out);
    EXPECT_EQ(raw(o.state_in, 8192 * 3), disjoint_state);
  }
}

TEST_F(CausalConvTest, SmallTAndPrefillRoutesAgree) {
  const Operands o = make(8192, 33, 5);
  run(o, false);
  sync();
  // Saved before the shorter call reuses the output buffers. The layout is token by token, so the
  // first 32 columns are simply the first 2048 * 32 values.
  const auto prefill = raw(o.out[1], 2048 * 33);
  // The first 32 tokens alone (small-T route) give the same 32 columns.
  causal_conv1d(bf16(o.x, {8192, 32}), bf16(o.weight, {8192, 4}), bf16(o.state_in, {8192, 3}),
                bf16(o.state_out, {8192, 3}), bf16(o.out[0], {2048, 32}), bf16(o.out[1], {2048, 32}),
                bf16(o.out[2], {4096, 32}), stream_);
  sync();
  // The comparison is bit for bit: the two routes must round alike, and token 32 must not affect
  // earlier tokens.
  EXPECT_EQ(raw(o.out[1], 2048 * 32),
            std::vector<std::uint16_t>(prefill.begin(), prefill.begin() + 2048 * 32));
}

TEST_F(CausalConvTest, EntryChecksRunInOrder) {
  const Operands o = make(8192, 2, 9);
  const Tensor x = bf16(o.x, {8192, 2});
  const Tensor w = bf16(o.weight, {8192, 4});
  const Tensor si = bf16(o.state_in, {8192, 3});
  const Tensor so = bf16(o.state_out, {8192, 3});
  const Tensor d0 = bf16(o.out[0], {2048, 2});
  const Tensor d1 = bf16(o.out[1], {2048, 2});
  const Tensor d2 = bf16(o.out[2], {4096, 2});
  struct Case {
    std::vector<Tensor> args;  // x, weight, state_in, state_out, out0, out1, out2
    std::string message;
  };
  // Returns a fresh copy of the valid arguments with one of them changed, so no case carries over
  // into another.
  auto with = [&](int index, auto change) {
    std::vector<Tensor> args = {x, w, si, so, d0, d1, d2};
    change(args[static_cast<std::size_t>(index)]);
    return args;
  };
  // Some changes break several rules and show which is tested first: C = 0 also mismatches the
  // weight, yet the positive check reports it. A third output of 2048 rows makes the sum 6144
  // instead of 8192. A row step of 8192 bytes is twice the packed 4096. A new state placed inside
  // the weight gets the message for split destinations.
  const std::vector<Case> cases = {
      {with(2, [](Tensor& t) { t.dtype = drelix::DType::FP32; }),
       "causal_conv1d: x/weight/conv_state must be BF16"},
      {with(0, [](Tensor& t) { t.ne[2] = 2; }), "causal_conv1d: x must have shape [C,T]"},
      {with(0, [](Tensor& t) { t.ne[0] = 0; }), "causal_conv1d: C must be positive"},
      {with(1, [](Tensor& t) { t.ne[1] = 3; }), "causal_conv1d: weight must have shape [C,4]"},
      {with(3, [](Tensor& t) { t.ne[1] = 4; }), "causal_conv1d: conv_state must have shape [C,3]"},
      {with(5, [](Tensor& t) { t.dtype = drelix::DType::FP32; }),
       "causal_conv1d: split destinations must be BF16"},
      {with(6, [](Tensor& t) { t.ne[3] = 2; }), "causal_conv1d: split destinations must be rank-2"},
      {with(4, [](Tensor& t) { t.ne[1] = 3; }),
       "causal_conv1d: split destinations must match the x column count"},
      {with(6, [](Tensor& t) { t.ne[0] = 2048; }),
       "causal_conv1d: split received an unregistered row profile"},
      {with(5, [](Tensor& t) { t.nb[1] = 8192; }), "causal_conv1d: out1 must be contiguous"},
      {with(2, [](Tensor& t) { t.data = 0; }), "causal_conv1d: conv_state_in data pointer must be non-null"},
      {with(6, [](Tensor& t) { t.data += 2; }), "causal_conv1d: out2 must be four-byte aligned"},
      {with(3, [&](Tensor& t) { t.data = si.data + 4; }),
       "causal_conv1d: conv_state_in and conv_state_out must be disjoint or exactly the same storage"},
      {with(5, [&](Tensor& t) { t.data = d0.data + 4; }),
       "causal_conv1d: split destinations must not overlap each other"},
      {with(6, [&](Tensor& t) { t.data = x.data; }),
       "causal_conv1d: split destinations must not overlap x, weight, or the state"},
      {with(3, [&](Tensor& t) { t.data = w.data + 8; }),
       "causal_conv1d: split destinations must not overlap x, weight, or the state"},
  };
  for (const auto& c : cases) {
    const auto& a = c.args;
    expect_error([&] { causal_conv1d(a[0], a[1], a[2], a[3], a[4], a[5], a[6], stream_); }, c.message);
  }
  // Channel counts and widths other than the two profiles have no kernels.
  testing::ExactAdmission exact;
  // 6144 rows belong to the 10240-channel profile, so they do not fit this 8192-channel input.
  expect_error(
      [&] {
        causal_conv1d(x, w, si, so, d0, d1, bf16(o.out[2], {6144, 2}), stream_);
      },
      "causal_conv1d: split received an unregistered row profile");
  // Here the split adds up, 2048 + 2048 + 5120 = 9216, but the profile is not listed. Some views
  // describe more values than were allocated, so the call has to throw before it reads data.
  const Tensor x9216 = bf16(o.x, {9216, 1});
  expect_error(
      [&] {
        causal_conv1d(x9216, bf16(o.weight, {9216, 4}), bf16(o.state_in, {9216, 3}),
                      bf16(o.state_out, {9216, 3}), bf16(o.out[0], {2048, 1}), bf16(o.out[1], {2048, 1}),
                      bf16(o.out[2], {5120, 1}), stream_);
      },
      "causal_conv1d: split received an unregistered row profile");
  std::vector<Tensor> negative = {x, w, si, so, d0, d1, d2};
  // The column count is changed in x and in all three outputs, so the counts still agree and the
  // sign is the only thing left to reject.
  for (int i : {0, 4, 5, 6}) negative[static_cast<std::size_t>(i)].ne[1] = -1;
  expect_error([&] { causal_conv1d(negative[0], w, si, so, negative[4], negative[5], negative[6], stream_); },
               "causal_conv1d: x dimensions must be nonnegative");
  // T = 0: returns after the element counts, before contiguity and alignment.
  std::vector<Tensor> empty = {x, w, si, so, d0, d1, d2};
  for (int i : {0, 4, 5, 6}) {
    // Address 2 is neither null nor four-byte aligned and is shared by x and the outputs, so going
    // on to the alignment check would throw.
    empty[static_cast<std::size_t>(i)].ne[1] = 0;
    empty[static_cast<std::size_t>(i)].data = 2;
  }
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  causal_conv1d(empty[0], w, si, so, empty[4], empty[5], empty[6], stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(CausalConvTest, PrefillRunsAlikeEagerDeferredAndCaptured) {
  const Operands o = make(8192, 34, 13);
  // The run replaces the state in place, so each mode needs this copy to start from the same
  // history.
  const std::vector<std::uint16_t> state_start = raw(o.state_in, 8192 * 3);
  expect_same_in_all_modes(
      [&] {
        std::copy(state_start.begin(), state_start.end(), o.state_in);
        // Clearing the output keeps results of an earlier mode from passing as those of the
        // current one.
        std::fill(o.out[2], o.out[2] + 4096 * 34, 0);
      },
      [&] { run(o, true); },
      [&] {
        // Joins the third output and the new state into one vector, so one comparison covers both
        // prefill launches.
        auto bytes = raw(o.out[2], 4096 * 34);
        const auto state = raw(o.state_in, 8192 * 3);
        bytes.insert(bytes.end(), state.begin(), state.end());
        return bytes;
      });
}

}  // namespace
}  // namespace ops
