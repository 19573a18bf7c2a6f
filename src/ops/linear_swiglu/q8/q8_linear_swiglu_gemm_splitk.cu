// Cuda backend of the Q8 linear_swiglu exact-T split-K instances (12288 x
// 2048, T 2..48).
#include <cuda_runtime.h>

#include "ops/linear_swiglu/q8/q8_linear_swiglu_launch.cuh"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"

namespace ops::detail {

void launch_q8_linear_swiglu_exact(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& out, cudaStream_t stream) {
  q8_linear_swiglu_launch_in<kQ8SwiGluExactFirst, 47>(index, x, weight, out, stream);
}

}  // namespace ops::detail
