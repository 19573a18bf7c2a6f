// Cuda backend of the Q8 linear_add grouped, tiled MMA, GEMV and SIMT
// instances, and the launch of any instance by its index.
#include <cuda_runtime.h>

#include <stdexcept>

#include "ops/linear_add/q8/q8_linear_add_launch.cuh"
#include "ops/linear_add/q8/q8_linear_add_launch_units.h"
#include "ops/linear_add/q8/q8_linear_add_units.h"

namespace ops::detail {

void launch_q8_linear_add_tiled(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& residual_out, cudaStream_t stream) {
  q8_linear_add_launch_in<kQ8AddGroupedFirst, kQ8AddInstanceCount - kQ8AddGroupedFirst>(index, x, weight,
                                                                                        residual_out, stream);
}

void launch_q8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream) {
  if (index < kQ8AddExactFirst || index >= kQ8AddInstanceCount)
    throw std::logic_error("q8 linear_add: unknown instance");
  if (index < kQ8AddExactFirst + 47)
    return launch_q8_linear_add_exact_k4096(index, x, weight, residual_out, stream);
  if (index < kQ8AddMediumFirst)
    return launch_q8_linear_add_exact_k6144(index, x, weight, residual_out, stream);
  if (index < kQ8AddCapacityFirst) return launch_q8_linear_add_medium(index, x, weight, residual_out, stream);
  if (index < kQ8AddGroupedFirst)
    return launch_q8_linear_add_capacity(index, x, weight, residual_out, stream);
  launch_q8_linear_add_tiled(index, x, weight, residual_out, stream);
}

}  // namespace ops::detail
