// Cuda backend of the BF16 attention input units: the instances of the BF16
// launch templates for the [14336, 5120] parent with the four-plane
// segmented output, and the small-T unit's table of exact-T launches.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/bf16_attn_input_plan.h"
#include "ops/attn_input_proj/bf16_attn_input_units.h"
#include "ops/linear/bf16/bf16_instances.cuh"

namespace ops::detail {
namespace {

using Bf16AttnOutput = LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>;
using SmallTLaunch = void (*)(const drelix::Tensor&, const drelix::Weight&, const Bf16AttnOutput&,
                              const LinearIdentityEpilogue&, cudaStream_t);

// Entry T - 2 serves T.
constexpr SmallTLaunch kSmallT[] = {launch_bf16_attn_simt2, launch_bf16_attn_simt3, launch_bf16_attn_simt4};

Bf16AttnOutput segmented(const AttnInputPlanes& planes) {
  Bf16AttnOutput output;
  for (int i = 0; i < 4; ++i) output.data[i] = planes.planes[static_cast<std::size_t>(i)].data;
  return output;
}

}  // namespace

void bf16_attn_input_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                             const AttnInputPlanes& planes, cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > 4) throw std::invalid_argument("bf16 attn_input_proj small-T requires T in [2,4]");
  kSmallT[t - 2](x, weight, segmented(planes), {}, stream);
  CUDA_CHECK(cudaGetLastError());
}

void run_bf16_attn_input(Bf16AttnInputUnit unit, const drelix::Tensor& x, const drelix::Weight& weight,
                         const AttnInputPlanes& planes, cudaStream_t stream) {
  const Bf16AttnOutput output = segmented(planes);
  switch (unit) {
    case Bf16AttnInputUnit::Decode:
      launch_bf16_attn_gemv(x, weight, output, {}, stream);
      break;
    case Bf16AttnInputUnit::SmallT:
      return bf16_attn_input_small_t(x, weight, planes, stream);
    case Bf16AttnInputUnit::SlicedK:
      launch_bf16_attn_sliced_k(x, weight, output, {}, stream);
      break;
    case Bf16AttnInputUnit::Mma32:
      launch_bf16_attn_mma_k128(x, weight, output, {}, stream);
      break;
    case Bf16AttnInputUnit::Mma64:
      launch_bf16_attn_mma_k64(x, weight, output, {}, stream);
      break;
    case Bf16AttnInputUnit::Tma64:
      launch_bf16_attn_tma_64(x, weight, output, {}, stream);
      break;
    case Bf16AttnInputUnit::Tma128:
      launch_bf16_attn_tma_128(x, weight, output, {}, stream);
      break;
    default:
      throw std::logic_error("bf16 attn_input_proj: the unit of this band is not built");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
