// Cuda backend of the BF16 linear_add units: the residual-add instances of
// the BF16 instance table, in the unit order of bf16_linear_add_units.cc.
#include <cuda_runtime.h>

#include <stdexcept>

#include "ops/linear/bf16/bf16_instances.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear_add/bf16/bf16_linear_add_units.h"

namespace ops::detail {

void launch_bf16_linear_add_unit(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream) {
  constexpr std::int32_t kRows = 5120;
  const LinearBf16Output out{residual_out.data, kRows};
  const LinearResidualAddEpilogue add{{residual_out.data, kRows, 0}};
  switch (index) {
    case 0:
      return launch_bf16_add_gemv(x, weight, out, add, stream);
    case 1:
      return launch_bf16_add_simt2(x, weight, out, add, stream);
    case 2:
      return launch_bf16_add_simt3(x, weight, out, add, stream);
    case 3:
      return launch_bf16_add_simt4(x, weight, out, add, stream);
    case 4:
      return launch_bf16_add_mma_k256(x, weight, out, add, stream);
    case 5:
      return launch_bf16_add_mma_k192(x, weight, out, add, stream);
    case 6:
      return launch_bf16_add_tma_32(x, weight, out, add, stream);
    case 7:
      return launch_bf16_add_tma_64_k128(x, weight, out, add, stream);
    case 8:
      return launch_bf16_add_tma_64(x, weight, out, add, stream);
    case 9:
      return launch_bf16_add_tma_128(x, weight, out, add, stream);
    default:
      throw std::logic_error("bf16 linear_add: unknown unit");
  }
}

}  // namespace ops::detail
