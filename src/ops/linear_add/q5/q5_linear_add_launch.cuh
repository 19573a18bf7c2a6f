#pragma once
// Launch helpers of the Q5 linear_add units: the residual as both the output
// and the epilogue's input, and a sliced-K launch that compiles only the
// variants of whole row tiles and K steps, the only ones the admitted
// problems (N 5120, K = padded K, aligned scales) can reach. Included only
// by the units' .cu files.

#include <stdexcept>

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
  const LinearBf16StridedOutput output = q5_add_output(residual_out);
  const LinearResidualAddEpilogue epilogue = q5_add_epilogue(residual_out);
  nibble_for_each_slice(
      NibbleBand::sliced_k_of<Schedule>(), nibble_band_operands(x, weight),
      [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        if (!plan.aligned) throw std::logic_error("q5 linear_add: admitted problem is not tile-aligned");
        if (plan.complete) {
          nibble_sliced_k_variant<Schedule, true, true>(plan, slice, output, epilogue, offset, stream);
        } else {
          nibble_sliced_k_variant<Schedule, true, false>(plan, slice, output, epilogue, offset, stream);
        }
      });
}

}  // namespace ops::detail
