// Cuda backend of the Q8 linear_add medium split-K instances (grouped sliced-K by token capacity, K 4096 and
// 6144).
#include <cuda_runtime.h>

#include "ops/linear_add/q8/q8_linear_add_launch.cuh"
#include "ops/linear_add/q8/q8_linear_add_launch_units.h"

namespace ops::detail {

void launch_q8_linear_add_medium(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream) {
  q8_linear_add_launch_in<kQ8AddMediumFirst, 16>(index, x, weight, residual_out, stream);
}

}  // namespace ops::detail
