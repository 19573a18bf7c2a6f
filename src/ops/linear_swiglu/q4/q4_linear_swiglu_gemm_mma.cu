// The split-half-pair unit of the Q4 linear_swiglu: the Q4 whole-K MMA
// kernel over 64-row tiles of 32 gate rows and their 32 up rows, 128 or 40
// tokens per block, finished by the SwiGLU tile epilogue. Only the variants
// of whole tiles' rows and K are reached by the admitted problem; the token
// tiles may be partial.
#include <stdexcept>

#include "ops/linear/common/nibble_launch.cuh"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"
#include "ops/linear_swiglu/q4/q4_swiglu_epilogues.cuh"

namespace ops::detail {
namespace {

template <typename Schedule>
void half_pair(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
               cudaStream_t stream) {
  const LinearBf16Output output{out.data, static_cast<std::int32_t>(out.nb[1] / 2)};
  constexpr Q4SwiGluHalfPairEpilogue<kQ4SwiGluOutputs> epilogue{};
  nibble_mma_launch<Schedule>(nibble_band_operands(x, weight), output, epilogue, stream);
}

}  // namespace

void launch_q4_linear_swiglu_half_pair(int token_tile, const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream) {
  if (token_tile == 128) return half_pair<Q4SwiGluPair128>(x, weight, out, stream);
  if (token_tile == 40) return half_pair<Q4SwiGluPair40>(x, weight, out, stream);
  throw std::logic_error("q4 linear_swiglu: no split-half-pair launch of this token tile");
}

}  // namespace ops::detail
