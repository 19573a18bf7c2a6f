// Host backend of the FP8 linear_add instances: the instance's checks and
// token slices, each slice computed by the reference in the rounding of the
// instance's kernel family with the residual added; the A8 instances
// quantise x into the planes first.
#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace ops::detail {

void launch_fp8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& residual_out, const Fp8A8Workspace* planes,
                                    cudaStream_t stream) {
  run_fp8_band_reference(Fp8Band{fp8_linear_add_shape(weight.k, index)}, x, weight, residual_out, planes,
                         stream, true);
}

}  // namespace ops::detail
