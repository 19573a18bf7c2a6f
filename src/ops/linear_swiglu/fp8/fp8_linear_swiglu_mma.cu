// Cuda launcher of the FP8 linear_swiglu MMA instances: the A16 MMA bands
// with the row-major SwiGLU tile epilogue and the A8 MMA instances (after
// the activation quantiser) with the token-major one.
#include <iterator>

#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/fp8/fp8_template_launch.cuh"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_launch.cuh"
#include "ops/linear_swiglu/row_major_mma_epilogue.cuh"
#include "ops/linear_swiglu/token_major_mma_epilogue.cuh"

namespace ops::detail {
namespace {

template <typename I>
void a16(const Fp8SwiGluCall& c) {
  launch_fp8_a16_mma<I>(fp8_a16_band_operands(c.x, c.weight), c.output, SwiGluRowMajorMmaEpilogue{},
                        SwiGluRowMajorMmaRows<typename I::ScheduleType>{c.half}, c.stream);
}

template <typename I>
void a8(const Fp8SwiGluCall& c) {
  launch_fp8_a8_mma<I>(fp8_a8_band_operands(c.x, c.weight, c.planes, c.stream), c.output,
                       SwiGluTokenMajorMmaEpilogue{}, SwiGluTokenMajorMmaRows{c.half}, c.stream);
}

// Instances 8-13, in the order of the instance table.
constexpr int kFirst = 8;
constexpr Fp8SwiGluLaunch kMmaLaunchers[] = {
    &a16<Fp8SwiGluMma32>, &a16<Fp8SwiGluMma96>, &a16<Fp8SwiGluMma128>,
    &a8<Fp8SwiGluA8x16>,  &a8<Fp8SwiGluA8x32>,  &a8<Fp8SwiGluA8x64>,
};
static_assert(kFirst + static_cast<int>(std::size(kMmaLaunchers)) == kFp8SwiGluInstances);

}  // namespace

void launch_fp8_linear_swiglu_mma_instance(int index, const Fp8SwiGluCall& call) {
  fp8_swiglu_launch_entry(kMmaLaunchers, kFirst, index, call);
}

}  // namespace ops::detail
