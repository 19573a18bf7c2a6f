// Cuda backend of the Q8 linear_add exact-T split-K instances of K 6144 (T 2..48).
#include <cuda_runtime.h>

#include "ops/linear_add/q8/q8_linear_add_launch.cuh"
#include "ops/linear_add/q8/q8_linear_add_launch_units.h"

namespace ops::detail {

void launch_q8_linear_add_exact_k6144(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& residual_out, cudaStream_t stream) {
  q8_linear_add_launch_in<kQ8AddExactFirst + 47, 47>(index, x, weight, residual_out, stream);
}

}  // namespace ops::detail
