// The MMA unit of the Q5 linear_add (codes 9-11): whole-K tiles with the
// residual-add epilogue, and (code 11) the 64 x 128 tile finished by the
// staged tile epilogue.
#include "ops/linear_add/q5/q5_add_tile_epilogue.cuh"
#include "ops/linear_add/q5/q5_linear_add_instances.h"
#include "ops/linear_add/q5/q5_linear_add_launch.cuh"

namespace ops::detail {

void launch_q5_linear_add_mma(int code, const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& residual_out, cudaStream_t stream) {
  const Q5LinearOperands operands = nibble_band_operands(x, weight);
  const LinearBf16StridedOutput output = q5_add_output(residual_out);
  switch (code) {
    case 9:
      return nibble_mma_launch<Q5AddMma9>(operands, output, q5_add_epilogue(residual_out), stream);
    case 10:
      return nibble_mma_launch<Q5AddMma10>(operands, output, q5_add_epilogue(residual_out), stream);
    case 11:
      return nibble_mma_launch<Q5AddMma11>(operands, output, Q5LinearAddTileEpilogue{}, stream);
    default:
      throw std::logic_error("q5 linear_add: code is not an MMA schedule");
  }
}

}  // namespace ops::detail
