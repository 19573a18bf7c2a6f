// Planning and routing of the Q8 attention input: the band of every edge of
// the three tables, the admission refusals, and the routes' refusal of a
// plan their operands do not match.
#include "ops/attn_input_proj/q8/q8_attn_input_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/linear/linear_test_support.h"

namespace {

using ops::detail::plan_q8_attn_input;
using ops::detail::Q8AttnInputProblem;

// The parent rows are the sum of the outputs: 2 * (4096 + 512) = 9216 here, and 4096 + 2 * 1024 =
// 6144 for the three-output problems below. The last field is the token count, left at 0 until
// at() fills it, and 0 itself is refused.
constexpr Q8AttnInputProblem kFour{2048, 4096, 512, 9216, 2048, 0};
constexpr Q8AttnInputProblem kCompanion{2048, 4096, 1024, 6144, 2048, 0};
// Same output rows as kCompanion; the 5120 input rows and parent K are what lead to the separate
// schedules 10 to 15.
constexpr Q8AttnInputProblem kDflash2{5120, 4096, 1024, 6144, 5120, 0};

// Takes the problem by value, so the shared constants stay unchanged.
Q8AttnInputProblem at(Q8AttnInputProblem p, int t) {
  p.tokens = t;
  return p;
}

TEST(Q8AttnInputPlan, BandsAtEveryEdge) {
  linear_test::ExactAdmission exact;
  struct Case {
    Q8AttnInputProblem problem;
    int t, schedule;
  };
  // Schedule numbers do not rise with T: kCompanion goes 1, 3, 6, 5, 7, 8, 9 and back to 7. Some
  // are shared between problems, as 7 is also the open-ended band of kFour, so a schedule number
  // alone does not tell which problem was planned.
  for (const Case& c : std::vector<Case>{
           {kFour, 1, 0},
           {kFour, 2, 1},
           {kFour, 64, 1},
           {kFour, 65, 4},
           {kFour, 128, 4},
           {kFour, 129, 7},
           {kFour, 100000, 7},
           {kCompanion, 1, 0},
           {kCompanion, 2, 1},
           {kCompanion, 96, 1},
           {kCompanion, 97, 3},
           {kCompanion, 192, 3},
           {kCompanion, 193, 6},
           {kCompanion, 288, 6},
           {kCompanion, 289, 5},
           {kCompanion, 320, 5},
           {kCompanion, 321, 7},
           {kCompanion, 384, 7},
           {kCompanion, 385, 8},
           {kCompanion, 448, 8},
           {kCompanion, 449, 9},
           {kCompanion, 560, 9},
           {kCompanion, 561, 7},
           {kDflash2, 1, 10},
           {kDflash2, 48, 10},
           {kDflash2, 49, 11},
           {kDflash2, 63, 11},
           {kDflash2, 64, 12},
           {kDflash2, 96, 12},
           {kDflash2, 97, 13},
           {kDflash2, 128, 13},
           {kDflash2, 129, 14},
           {kDflash2, 192, 14},
           {kDflash2, 193, 15},
           {kDflash2, 2147483647, 15},
       }) {
    EXPECT_EQ(plan_q8_attn_input(at(c.problem, c.t)), c.schedule)
        << "x rows " << c.problem.x_rows << " key rows " << c.problem.key_rows << " T " << c.t;
  }
}

TEST(Q8AttnInputPlan, RefusesProblemsItDoesNotList) {
  linear_test::ExactAdmission exact;
  // Four tokens is an accepted count for both base problems, so these two refusals come from the
  // altered parent field and not from T.
  Q8AttnInputProblem padded = at(kFour, 4);
  padded.parent_k = 2176;  // padded K differs from the x rows
  Q8AttnInputProblem nine = at(kCompanion, 4);
  nine.parent_rows = 9216;  // three-output problem with the four-output parent
  for (const Q8AttnInputProblem& p : {at(kFour, 0), at(kCompanion, -3), padded, nine}) {
    EXPECT_EQ(linear_test::message_of([&] { plan_q8_attn_input(p); }),
              "Q8 attention input: exact problem or column count is not admitted");
  }
}

TEST(Q8AttnInputPlan, RoutesRefuseAPlanTheirOperandsDoNotMatch) {
  linear_test::ExactAdmission exact;
  // One buffer backs the input and both planes, and the weight gets only its shape. That is enough
  // because each route below must refuse before it runs anything.
  std::vector<std::uint16_t> x(2048 * 2);
  const auto address = [](const auto& v) { return reinterpret_cast<std::uint64_t>(v.data()); };
  drelix::Weight w;
  w.rows = 9216;
  w.k = 2048;
  w.padded_shape[1] = 2048;
  ops::detail::AttnInputPlanes planes;
  // The plane rows tell the problems apart: 512 rows in the second plane go with the 9216-row
  // parent, 1024 with the 6144-row one.
  planes.planes[0] = drelix::Tensor(address(x), drelix::DType::BF16, {4096, 2});
  planes.planes[1] = drelix::Tensor(address(x), drelix::DType::BF16, {512, 2});
  planes.count = 4;
  const drelix::Tensor xt(address(x), drelix::DType::BF16, {2048, 2});
  // T = 2 plans schedule 1; a decode plan does not match.
  EXPECT_EQ(linear_test::message_of([&] { ops::detail::route_q8_attn_input(0, xt, w, planes, nullptr); }),
            "Q8 attention input: plan does not match exact four-output problem");
  // Turns the operands into the three-output problem, which also plans schedule 1 at T 2, so
  // passing 3 below is a mismatch.
  w.rows = 6144;
  planes.planes[1] = drelix::Tensor(address(x), drelix::DType::BF16, {1024, 2});
  EXPECT_EQ(linear_test::message_of([&] { ops::detail::route_q8_qkv_attn_input(3, xt, w, planes, nullptr); }),
            "Q8 attention input: plan does not match exact three-output problem");
  // The four-output route refuses the companion operands.
  EXPECT_EQ(linear_test::message_of([&] { ops::detail::route_q8_attn_input(1, xt, w, planes, nullptr); }),
            "Q8 attention input: plan does not match exact four-output problem");
}

}  // namespace
