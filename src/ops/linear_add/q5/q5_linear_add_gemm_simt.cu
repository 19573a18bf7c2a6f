// The direct SIMT unit of the Q5 linear_add (code 0): one exact instance per
// T (1-4) and K (6144, 17408), one 64-thread block per output row whose two
// warps split every 1024-element step of K.
#include "ops/linear_add/q5/q5_linear_add_instances.h"
#include "ops/linear_add/q5/q5_linear_add_launch.cuh"

namespace ops::detail {
namespace {

template <int T, int K>
void simt(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
          cudaStream_t stream) {
  nibble_simt_launch<Q5AddSimt<T, K>, NibbleBandKind::Simt>(
      nibble_band_operands(x, weight), q5_add_output(residual_out), q5_add_epilogue(residual_out), stream);
}

template <int K>
void simt_of_t(int t, const drelix::Tensor& x, const drelix::Weight& weight,
               const drelix::Tensor& residual_out, cudaStream_t stream) {
  switch (t) {
    case 1:
      return simt<1, K>(x, weight, residual_out, stream);
    case 2:
      return simt<2, K>(x, weight, residual_out, stream);
    case 3:
      return simt<3, K>(x, weight, residual_out, stream);
    case 4:
      return simt<4, K>(x, weight, residual_out, stream);
    default:
      throw std::logic_error("q5 linear_add: direct SIMT token count out of range");
  }
}

}  // namespace

void launch_q5_linear_add_simt(int t, int k, const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& residual_out, cudaStream_t stream) {
  if (k == 6144) return simt_of_t<6144>(t, x, weight, residual_out, stream);
  if (k == 17408) return simt_of_t<17408>(t, x, weight, residual_out, stream);
  throw std::logic_error("q5 linear_add: direct SIMT K out of range");
}

}  // namespace ops::detail
