// The Q4 linear_swiglu units: the small-T instance table and its bounds on
// both sides, the prefix and tail cut of code 4, what each code enqueues,
// the refusals (GEMV geometry, stale plans, the scratch schedule without a
// workspace). The units' arithmetic is checked against the kernels under
// emulation (tests/emulation/linear_swiglu_q4_parity_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_swiglu/linear_swiglu.h"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::kFakeOut;
using linear_test::kFakeX;
using linear_test::message_of;

TEST(Q4LinearSwiGluUnits, SmallTInstancesAndTheirBounds) {
  // Both ends of each 8-token step, which match (t - 1) / 8: T = 8 gives 0, T = 9 gives 1 and T =
  // 32 gives 3.
  const std::pair<int, int> instances[] = {{2, 0},  {8, 0},  {9, 1},  {16, 1},
                                           {17, 2}, {24, 2}, {25, 3}, {32, 3}};
  for (const auto& [t, instance] : instances)
    EXPECT_EQ(ops::detail::q4_linear_swiglu_small_t_instance(t), instance);
  // T 1 and below would index before the table.
  for (const int t : {1, 0, -1, -7, 33}) {
    // 33 is the first count above the table, and negative counts show that the lower bound is a
    // real comparison and not a test for zero.
    EXPECT_EQ(message_of([t] { ops::detail::q4_linear_swiglu_small_t_instance(t); }),
              "Q4 LinearSwiGLU exact small-T requires T=2..32")
        << t;
  }
}

// A cut happens when t is at most 40 tokens past a multiple of 128: 168 splits into 128 + 40, but
// 169 would leave 41 and stays whole. 100 has no full 128 before it and also stays whole.
TEST(Q4LinearSwiGluUnits, PrefixAndTailCut) {
  struct Cut {
    int t, prefix, tail;
  };
  for (const Cut& c : {Cut{129, 128, 1},
                       {150, 128, 22},
                       {160, 128, 32},
                       {168, 128, 40},
                       {169, 169, 0},
                       {225, 225, 0},
                       {256, 256, 0},
                       {296, 256, 40},
                       {100, 100, 0}}) {
    // An uncut count comes back as prefix = t and tail = 0, so prefix + tail equals t in every
    // case listed.
    const auto cut = ops::detail::q4_linear_swiglu_split(c.t);
    EXPECT_EQ(cut.prefix, c.prefix) << c.t;
    EXPECT_EQ(cut.tail, c.tail) << c.t;
  }
}

class Q4LinearSwiGluHost : public drelix::testing::StreamTest {
 protected:
  // Shapes are fixed to the 34816 x 5120 problem, so w must be of that size. A null arena is
  // passed on as it is, which is how the missing workspace is tested.
  std::vector<std::string> run(const drelix::Weight& w, int t, drelix::DeviceArena* arena) {
    return linear_test::captured_work(stream_, [&] {
      ops::linear_swiglu(Tensor(kFakeX, DType::BF16, {5120, t}), w, Tensor(kFakeOut, DType::BF16, {17408, t}),
                         ops::ActivationPolicy::A16Only, arena, stream_);
    });
  }
};

TEST_F(Q4LinearSwiGluHost, EachCodeEnqueuesItsUnits) {
  const auto w = linear_test::fake_weight(QType::Q4_G64_FP16, 34816, 5120);
  drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 34});
  const std::string fused = "linear_swiglu_reference";
  const std::vector<std::string> scratch{"linear_reference", "silu_and_mul_dim0_split_kernel"};
  struct Case {
    int t;
    std::vector<std::string> work;
  };
  // The bands are not monotonic: 33 and 128 use scratch, 129 to 168 run as two fused calls, and
  // 225 is one fused call again. A prefix of 128 runs fused inside a cut although T = 128 alone
  // takes the scratch schedule.
  const Case cases[] = {{1, {fused}},          {2, {fused}},          {32, {fused}},
                        {33, scratch},         {128, scratch},        {129, {fused, fused}},
                        {150, {fused, fused}}, {160, {fused, fused}}, {168, {fused, fused}},
                        {225, {fused}},        {256, {fused}},        {641, {fused}}};
  for (const Case& c : cases) {
    EXPECT_EQ(run(w.weight, c.t, &arena), c.work) << c.t;
    // The arena is shared by all the cases, so a route that failed to rewind would show up here
    // and not just as growing use.
    EXPECT_EQ(arena.offset(), 0u);
  }
}

TEST_F(Q4LinearSwiGluHost, Refusals) {
  const auto w = linear_test::fake_weight(QType::Q4_G64_FP16, 34816, 5120);
  // The scratch schedule without a workspace: nothing enqueued.
  std::vector<std::string> work;
  EXPECT_EQ(message_of([&] { work = run(w.weight, 64, nullptr); }),
            "q4 linear_swiglu: scratch schedule requires caller workspace");
  EXPECT_TRUE(work.empty());
  // The GEMV unit is called directly, because the weight's 4096 columns should be refused by the
  // unit's own geometry check and not by the entry.
  const auto narrow = linear_test::fake_weight(QType::Q4_G64_FP16, 34816, 4096);
  EXPECT_EQ(message_of([&] {
              ops::detail::q4_linear_swiglu_gemv(Tensor(kFakeX, DType::BF16, {4096, 1}), narrow.weight,
                                                 Tensor(kFakeOut, DType::BF16, {17408, 1}), stream_);
            }),
            "q4 linear_swiglu GEMV requires weight [34816,5120]");
  // A hand-built plan for T = 200, a count that the router sends to the scratch schedule. The
  // executor compares the plan with the tensors instead of trusting it, and the message names the
  // plan although the workspace is null too.
  EXPECT_EQ(message_of([&] {
              ops::detail::q4_linear_swiglu_execute({3, 0}, Tensor(kFakeX, DType::BF16, {5120, 200}),
                                                    w.weight, Tensor(kFakeOut, DType::BF16, {17408, 200}),
                                                    nullptr, stream_);
            }),
            "q4 linear_swiglu: plan does not match the exact problem");
}

}  // namespace
