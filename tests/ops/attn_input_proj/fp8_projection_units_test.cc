// The FP8 projection kernels by token count at every band edge: the
// attention input's A16 and A8 bands and the GDN input's A16 bands.
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using K = ops::detail::Fp8ProjectionKernel;

// Shared by both tests below, whose cases give the first and last count of a band, so an edge
// moved by one count fails at the T printed in the message.
struct Case {
  int t;
  K kernel;
};

// Kernel size does not keep growing with T: after Mma64x128 ends at 128, counts 129 to 160 go back
// to Mma32x80, and Mma64x128 returns from 161 with no upper limit. A lookup that assumes a rising
// order would break here.
TEST(Fp8ProjectionUnits, AttentionInputBands) {
  for (const Case& c : {Case{1, K::Gemv},        Case{2, K::Simt2},
                        Case{3, K::Simt3},       Case{4, K::Simt4},
                        Case{5, K::Simt5},       Case{6, K::SlicedK8},
                        Case{8, K::SlicedK8},    Case{9, K::SlicedK16},
                        Case{16, K::SlicedK16},  Case{17, K::SlicedK24},
                        Case{24, K::SlicedK24},  Case{25, K::SlicedK32},
                        Case{32, K::SlicedK32},  Case{33, K::SlicedK40},
                        Case{34, K::Mma32x64},   Case{64, K::Mma32x64},
                        Case{65, K::Mma32x80},   Case{80, K::Mma32x80},
                        Case{81, K::Mma64x96},   Case{96, K::Mma64x96},
                        Case{97, K::Mma64x128},  Case{128, K::Mma64x128},
                        Case{129, K::Mma32x80},  Case{160, K::Mma32x80},
                        Case{161, K::Mma64x128}, Case{std::numeric_limits<int>::max(), K::Mma64x128}}) {
    EXPECT_EQ(ops::detail::fp8_attn_input_a16_kernel(c.t), c.kernel) << "T " << c.t;
  }
  // The A8 table starts at 5 tokens, so T 4 throws below, although the A16 table serves that count
  // with Simt4.
  for (const Case& c :
       {Case{5, K::A8T32R64}, Case{32, K::A8T32R64}, Case{33, K::A8T64R64}, Case{64, K::A8T64R64},
        Case{65, K::A8T32R128}, Case{96, K::A8T32R128}, Case{97, K::A8T64R64S2}, Case{128, K::A8T64R64S2},
        Case{129, K::A8T48R128}, Case{144, K::A8T48R128}, Case{145, K::A8T64R128}}) {
    EXPECT_EQ(ops::detail::fp8_attn_input_a8_kernel(c.t), c.kernel) << "T " << c.t;
    // The predicate must agree with the table that returned the kernel; the GDN test checks the
    // opposite answer for A16 kernels.
    EXPECT_TRUE(ops::detail::fp8_projection_kernel_is_a8(c.kernel));
  }
  EXPECT_THROW(ops::detail::fp8_attn_input_a16_kernel(0), std::logic_error);
  EXPECT_THROW(ops::detail::fp8_attn_input_a8_kernel(4), std::logic_error);
}

// The GDN edges differ from the attention ones and cannot share a table: T 5 already takes
// SlicedK8 where attention takes Simt5, and T 33 takes Mma32x64 where attention still takes
// SlicedK40.
TEST(Fp8ProjectionUnits, GdnInputBands) {
  for (const Case& c :
       {Case{1, K::Gemv}, Case{2, K::Simt2}, Case{4, K::Simt4}, Case{5, K::SlicedK8}, Case{8, K::SlicedK8},
        Case{9, K::SlicedK16}, Case{24, K::SlicedK24}, Case{25, K::SlicedK32}, Case{32, K::SlicedK32},
        Case{33, K::Mma32x64}, Case{64, K::Mma32x64}, Case{65, K::Mma64x96}, Case{96, K::Mma64x96},
        Case{97, K::Mma64x128}}) {
    EXPECT_EQ(ops::detail::fp8_gdn_input_a16_kernel(c.t), c.kernel) << "T " << c.t;
    EXPECT_FALSE(ops::detail::fp8_projection_kernel_is_a8(c.kernel));
  }
  EXPECT_THROW(ops::detail::fp8_gdn_input_a16_kernel(0), std::logic_error);
}

}  // namespace
