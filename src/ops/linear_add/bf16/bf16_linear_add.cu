// Cuda backend of the BF16 linear_add units: the residual-add instances of
// the BF16 instance table, in the unit order of bf16_linear_add_units.cc.
#include <cuda_runtime.h>

#include <iterator>
#include <stdexcept>

#include "ops/linear/bf16/bf16_instances.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear_add/bf16/bf16_linear_add_units.h"

namespace ops::detail {
namespace {

using Launch = void (*)(const drelix::Tensor&, const drelix::Weight&, const LinearBf16Output&,
                        const LinearResidualAddEpilogue&, cudaStream_t);
constexpr Launch kUnits[] = {
    &launch_bf16_add_gemv,    &launch_bf16_add_simt2,       &launch_bf16_add_simt3,
    &launch_bf16_add_simt4,   &launch_bf16_add_mma_k256,    &launch_bf16_add_mma_k192,
    &launch_bf16_add_tma_32,  &launch_bf16_add_tma_64_k128, &launch_bf16_add_tma_64,
    &launch_bf16_add_tma_128,
};
static_assert(std::size(kUnits) == kBf16LinearAddUnits, "one entry per unit");

}  // namespace

void launch_bf16_linear_add_unit(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream) {
  if (index < 0 || index >= kBf16LinearAddUnits) throw std::logic_error("bf16 linear_add: unknown unit");
  constexpr std::int32_t kRows = 5120;
  const LinearBf16Output out{residual_out.data, kRows};
  const LinearResidualAddEpilogue add{{residual_out.data, kRows, 0}};
  kUnits[index](x, weight, out, add, stream);
}

}  // namespace ops::detail
