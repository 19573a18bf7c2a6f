// The BF16 attention input bands at every edge: which unit each token count
// reaches, which units are built, and the pending route of parents outside
// the table.
#include "ops/attn_input_proj/bf16_attn_input_plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using ops::detail::Bf16AttnInputUnit;
using ops::detail::plan_bf16_attn_input;

TEST(Bf16AttnInputPlan, BandsAtEveryEdge) {
  struct Case {
    int t;
    Bf16AttnInputUnit unit;
  };
  for (const Case& c : {Case{1, Bf16AttnInputUnit::Decode}, Case{2, Bf16AttnInputUnit::SmallT},
                        Case{4, Bf16AttnInputUnit::SmallT}, Case{5, Bf16AttnInputUnit::SlicedK},
                        Case{16, Bf16AttnInputUnit::SlicedK}, Case{17, Bf16AttnInputUnit::Mma32},
                        Case{32, Bf16AttnInputUnit::Mma32}, Case{33, Bf16AttnInputUnit::Tma64},
                        Case{64, Bf16AttnInputUnit::Tma64}, Case{65, Bf16AttnInputUnit::Mma64},
                        Case{96, Bf16AttnInputUnit::Mma64}, Case{97, Bf16AttnInputUnit::Tma128},
                        Case{128, Bf16AttnInputUnit::Tma128}, Case{129, Bf16AttnInputUnit::Tma64},
                        Case{192, Bf16AttnInputUnit::Tma64}, Case{193, Bf16AttnInputUnit::Tma128},
                        Case{std::numeric_limits<int>::max(), Bf16AttnInputUnit::Tma128}}) {
    EXPECT_EQ(plan_bf16_attn_input(14336, 5120, c.t), c.unit) << "T " << c.t;
  }
  EXPECT_THROW(plan_bf16_attn_input(14336, 5120, 0), std::logic_error);
  // The tiny model's parent runs the pending unit.
  EXPECT_EQ(plan_bf16_attn_input(1536, 256, 1), Bf16AttnInputUnit::Pending);
  EXPECT_FALSE(ops::detail::bf16_attn_input_unit_built(Bf16AttnInputUnit::Pending));
  EXPECT_TRUE(ops::detail::bf16_attn_input_unit_built(Bf16AttnInputUnit::Tma128));
}

}  // namespace
