#pragma once
// The Q8 band launchers (launch functions x, weight, out, stream that the Q8
// routes return) over the launch templates: each builds the operand and
// output records from its tensors and launches its schedule's instance with
// the identity epilogue and row mapping. Included only by the generated band
// units (.cu).

#include <cuda_runtime.h>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/q8/q8_grouped_sliced_k_launch.cuh"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_simt_launch.cuh"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"

namespace ops::detail {

// Per-shape sliced-K band: static K from the schedule, output width (the
// weight's rows) fixed by the unit.
template <typename Schedule, int OutputRows>
void q8_sliced_k_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      cudaStream_t stream) {
  q8_sliced_k_launch<Schedule, OutputRows>(q8_band_operands(x, weight),
                                           LinearBf16Output{out.data, OutputRows}, LinearIdentityEpilogue{},
                                           Q8SlicedKIdentityRows{}, stream);
}

// Generic sliced-K band (any K): output width from out.
template <typename Schedule>
void q8_generic_sliced_k_band(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream) {
  q8_sliced_k_launch<Schedule>(q8_band_operands(x, weight), LinearBf16Output{out.data, out.ne[0]},
                               LinearIdentityEpilogue{}, Q8SlicedKIdentityRows{}, stream);
}

template <typename Schedule, int OutputRows>
void q8_grouped_sliced_k_band(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream) {
  q8_grouped_sliced_k_launch<Schedule, OutputRows>(
      q8_band_operands(x, weight), LinearBf16Output{out.data, OutputRows}, LinearIdentityEpilogue{}, stream);
}

template <typename Schedule>
void q8_mma_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                 cudaStream_t stream) {
  q8_mma_launch<Schedule>(q8_band_operands(x, weight), LinearBf16Output{out.data, out.ne[0]},
                          LinearIdentityEpilogue{}, Q8MmaIdentityRows<Schedule>{}, stream);
}

template <typename Schedule>
void q8_generic_simt_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          cudaStream_t stream) {
  q8_simt_launch<Schedule>(q8_band_operands(x, weight), LinearBf16Output{out.data, out.ne[0]},
                           LinearIdentityEpilogue{}, stream);
}

template <typename Schedule>
void q8_generic_gemv_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          cudaStream_t stream) {
  q8_gemv_launch<Schedule>(q8_band_operands(x, weight), LinearBf16Output{out.data, out.ne[0]},
                           LinearIdentityEpilogue{}, stream);
}

}  // namespace ops::detail
