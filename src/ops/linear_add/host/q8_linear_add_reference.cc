// Host backend of the Q8 linear_add instances: the instance's checks and
// token slices, each slice computed by the reference linear algebra in the
// rounding of the instance's kernel family with the residual added before
// the one rounding, enqueued on the stream like the kernel.
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/q8/q8_linear_add_units.h"

namespace ops::detail {

void launch_q8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream) {
  run_q8_band_reference(q8_linear_add_band(index), x, weight, residual_out, stream, true);
}

}  // namespace ops::detail
