#pragma once
// Launch helpers of the Q5 linear_add units: the residual as both the output
// and the epilogue's input, and the sliced-K launch of whole row tiles and K
// steps, the only variants the admitted problems (N 5120, K = padded K,
// aligned scales) can reach. Included only by the units' .cu files.

#include "ops/linear/common/nibble_launch.cuh"

namespace ops::detail {

inline LinearBf16StridedOutput q5_add_output(const drelix::Tensor& residual_out) {
  return {residual_out.data, static_cast<std::int64_t>(residual_out.nb[1] / 2), 0};
}

inline LinearResidualAddEpilogue q5_add_epilogue(const drelix::Tensor& residual_out) {
  return {LinearBf16InputView{residual_out.data, static_cast<std::int64_t>(residual_out.nb[1] / 2), 0}};
}

template <typename Schedule>
void q5_add_sliced_k(const drelix::Tensor& x, const drelix::Weight& weight,
                     const drelix::Tensor& residual_out, cudaStream_t stream) {
  nibble_aligned_sliced_k_launch<Schedule>(nibble_band_operands(x, weight), q5_add_output(residual_out),
                                           q5_add_epilogue(residual_out),
                                           "q5 linear_add: admitted problem is not tile-aligned", stream);
}

}  // namespace ops::detail
