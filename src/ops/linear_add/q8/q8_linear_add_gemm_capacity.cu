// Cuda backend of the Q8 linear_add capacity instances (sliced-K by token capacity, K 6144 and 17408).
#include <cuda_runtime.h>

#include "ops/linear_add/q8/q8_linear_add_launch.cuh"
#include "ops/linear_add/q8/q8_linear_add_launch_units.h"

namespace ops::detail {

void launch_q8_linear_add_capacity(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream) {
  q8_linear_add_launch_in<kQ8AddCapacityFirst, 18>(index, x, weight, residual_out, stream);
}

}  // namespace ops::detail
