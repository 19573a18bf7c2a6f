// Host backend of the BF16 linear_add units: the instance's checks and
// token slices, each computed by the reference in the instance family's
// rounding with the residual added before the one rounding.
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/bf16/bf16_linear_add_units.h"

namespace ops::detail {

void launch_bf16_linear_add_unit(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream) {
  run_bf16_band_reference(bf16_linear_add_band(index), x, weight, residual_out, stream, true);
}

}  // namespace ops::detail
