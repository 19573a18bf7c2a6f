// The sliced-K unit of the Q5 linear_add (codes 1-8): the Q5 sliced-K
// template with the residual-add epilogue, adding into residual_out in place.
#include "ops/linear_add/q5/q5_linear_add_instances.h"
#include "ops/linear_add/q5/q5_linear_add_launch.cuh"

namespace ops::detail {

void launch_q5_linear_add_sliced_k(int code, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream) {
  switch (code) {
    case 1:
      return q5_add_sliced_k<Q5AddSlicedK1>(x, weight, residual_out, stream);
    case 2:
      return q5_add_sliced_k<Q5AddSlicedK2>(x, weight, residual_out, stream);
    case 3:
      return q5_add_sliced_k<Q5AddSlicedK3>(x, weight, residual_out, stream);
    case 4:
      return q5_add_sliced_k<Q5AddSlicedK4>(x, weight, residual_out, stream);
    case 5:
      return q5_add_sliced_k<Q5AddSlicedK5>(x, weight, residual_out, stream);
    case 6:
      return q5_add_sliced_k<Q5AddSlicedK6>(x, weight, residual_out, stream);
    case 7:
      return q5_add_sliced_k<Q5AddSlicedK7>(x, weight, residual_out, stream);
    case 8:
      return q5_add_sliced_k<Q5AddSlicedK8>(x, weight, residual_out, stream);
    default:
      throw std::logic_error("q5 linear_add: code is not a sliced-K schedule");
  }
}

}  // namespace ops::detail
