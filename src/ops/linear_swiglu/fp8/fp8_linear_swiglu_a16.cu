// Cuda launcher of the FP8 linear_swiglu: the GEMV, SIMT and sliced-K
// instances with the pair epilogue, compiled here; the MMA instances are in
// fp8_linear_swiglu_mma.cu.
#include <iterator>

#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/fp8/fp8_template_launch.cuh"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_launch.cuh"
#include "ops/linear_swiglu/fp8/fp8_swiglu_epilogue.cuh"
#include "ops/linear_swiglu/row_major_mma_epilogue.cuh"

namespace ops::detail {
namespace {

using Pairs = Fp8SwiGluRows<1, kFp8SwiGluRows / 2>;

template <typename I>
void gemv(const Fp8SwiGluCall& c) {
  launch_fp8_a16_gemv<I>(fp8_a16_band_operands(c.x, c.weight), c.output, Fp8SwiGluEpilogue{}, Pairs{},
                         c.stream);
}

template <typename I>
void simt(const Fp8SwiGluCall& c) {
  launch_fp8_a16_simt<I>(fp8_a16_band_operands(c.x, c.weight), c.output, Fp8SwiGluEpilogue{}, Pairs{},
                         c.stream);
}

template <typename I>
void sliced_k(const Fp8SwiGluCall& c) {
  launch_fp8_a16_sliced_k<I>(fp8_a16_band_operands(c.x, c.weight), c.output, Fp8SwiGluEpilogue{},
                             SwiGluRowMajorMmaRows<typename I::ScheduleType>{c.half}, c.stream);
}

// Instances 0-7, in the order of the instance table.
constexpr Fp8SwiGluLaunch kLaunchers[] = {
    &gemv<Fp8SwiGluGemv>,
    &simt<Fp8SwiGluSimt<2, 16, 1>>,
    &simt<Fp8SwiGluSimt<3, 16, 1>>,
    &simt<Fp8SwiGluSimt<4, 8, 0>>,
    &sliced_k<Fp8SwiGluSlicedK<4, 8>>,
    &sliced_k<Fp8SwiGluSlicedK<4, 16>>,
    &sliced_k<Fp8SwiGluSlicedK<8, 32>>,
    &sliced_k<Fp8SwiGluSlicedK<4, 32>>,
};
constexpr int kMma = static_cast<int>(std::size(kLaunchers));
static_assert(kMma == kFp8SwiGluInstances - 6, "the six MMA instances are in the other unit");

}  // namespace

void launch_fp8_linear_swiglu_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, const Fp8A8Workspace* planes,
                                       cudaStream_t stream) {
  const Fp8SwiGluCall call{x,
                           weight,
                           planes,
                           LinearBf16Output{out.data, static_cast<std::int32_t>(out.nb[1] / 2)},
                           weight.rows / 2,
                           stream};
  if (index >= kMma) return launch_fp8_linear_swiglu_mma_instance(index, call);
  fp8_swiglu_launch_entry(kLaunchers, 0, index, call);
}

}  // namespace ops::detail
