// Cuda launchers of the FP8 linear_add: a table per K of the instances of
// the FP8 launch templates with the residual as both the output and the
// epilogue's input, so the product is added in place. The K 6144 GEMV,
// sliced-K 8 x 8, A16 MMA and A8 instances and the K 17408 GEMV are the
// shared instances of the FP8 linear family; the others are compiled here.
#include <iterator>
#include <stdexcept>

#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/fp8/fp8_instances.cuh"
#include "ops/linear/fp8/fp8_template_launch.cuh"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace ops::detail {
namespace {

using Launches = Fp8LaunchPointers<LinearBf16Output, LinearResidualAddEpilogue>;
using A16Launch = Launches::A16;
using A8Launch = Launches::A8;

// Per K, the instances in the order of Fp8AddTable: the A16 ones, then the
// A8 ones.
constexpr A16Launch kA16K6144[] = {
    &launch_fp8_add_gemv_k6144,
    Launches::simt<Fp8AddSimt<2, 6144>>,
    Launches::simt<Fp8AddSimt<3, 6144>>,
    Launches::simt<Fp8AddSimt<4, 6144>>,
    &launch_fp8_add_sliced_k_8x8,
    Launches::sliced_k<Fp8AddSlicedK<8, 16, 2, 6144>>,
    Launches::sliced_k<Fp8AddK6144::SlicedK17>,
    Launches::sliced_k<Fp8AddK6144::SlicedK33>,
    &launch_fp8_add_mma_64x64_k128,
    &launch_fp8_add_mma_64x128,
};
constexpr A8Launch kA8K6144[] = {&launch_fp8_add_a8_32x32, &launch_fp8_add_a8_64x64,
                                 &launch_fp8_add_a8_64x128};
constexpr A16Launch kA16K17408[] = {
    &launch_fp8_add_gemv_k17408,
    Launches::simt<Fp8AddSimt<2, 17408>>,
    Launches::simt<Fp8AddSimt<3, 17408>>,
    Launches::simt<Fp8AddSimt<4, 17408>>,
    Launches::sliced_k<Fp8AddSlicedK<8, 8, 2, 17408>>,
    Launches::sliced_k<Fp8AddSlicedK<8, 16, 2, 17408>>,
    Launches::sliced_k<Fp8AddK17408::SlicedK17>,
    Launches::sliced_k<Fp8AddK17408::SlicedK33>,
    Launches::mma<Fp8AddMma64<17408>>,
    Launches::mma<Fp8AddMma128<17408>>,
};
constexpr A8Launch kA8K17408[] = {Launches::a8<Fp8AddA8x32<17408>>, Launches::a8<Fp8AddA8x64<17408>>,
                                  Launches::a8<Fp8AddA8x128<17408>>};
static_assert(std::size(kA16K6144) == kFp8AddA8Bands && std::size(kA16K17408) == kFp8AddA8Bands &&
                  std::size(kA8K6144) + kFp8AddA8Bands == kFp8AddInstances &&
                  std::size(kA8K17408) + kFp8AddA8Bands == kFp8AddInstances,
              "one entry per instance");

}  // namespace

void launch_fp8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& residual_out, const Fp8A8Workspace* planes,
                                    cudaStream_t stream) {
  if (index < 0 || index >= kFp8AddInstances) throw std::logic_error("fp8 linear_add: unknown instance");
  const std::int32_t stride = static_cast<std::int32_t>(residual_out.nb[1] / 2);
  const LinearBf16Output output{residual_out.data, stride};
  const LinearResidualAddEpilogue epilogue{LinearBf16InputView{residual_out.data, stride, 0}};
  // Any K but 6144 takes the K 17408 instances, whose static K refuses it.
  const bool k6144 = weight.k == 6144;
  if (index < kFp8AddA8Bands) {
    const A16Launch launch = k6144 ? kA16K6144[index] : kA16K17408[index];
    return launch(fp8_a16_band_operands(x, weight), output, epilogue, Fp8IdentityRows{}, stream);
  }
  const A8Launch launch = k6144 ? kA8K6144[index - kFp8AddA8Bands] : kA8K17408[index - kFp8AddA8Bands];
  launch(fp8_a8_band_operands(x, weight, planes, stream), output, epilogue, Fp8IdentityRows{}, stream);
}

}  // namespace ops::detail
