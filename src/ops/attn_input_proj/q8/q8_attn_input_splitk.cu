// Cuda backend of the Q8 attention input split-K unit, four-output problem:
// the exact-token kernels for T 2..48 and the capacity-64 grouped kernel.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q8/q8_attn_input_units.h"
#include "ops/attn_input_proj/q8/q8_attn_outputs.h"
#include "ops/attn_input_proj/q8/q8_exact_token_launch.cuh"

namespace ops::detail {
namespace {

constexpr int kExactLast = 48;
constexpr auto kExact = q8_exact_token_table<Q8FourOutput, LinearIdentityEpilogue, 2>(
    std::make_integer_sequence<int, kExactLast - 1>{});

}  // namespace

void q8_attn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight,
                          const AttnInputPlanes& planes, cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > 64) throw std::invalid_argument("Q8 attention input split-K MMA requires T=2..64");
  const Q8LinearOperands operands = q8_attn_operands(x, weight);
  if (t <= kExactLast) {
    kExact[static_cast<std::size_t>(t - 2)](operands, q8_four_output(planes), {}, stream);
  } else {
    q8_grouped_sliced_k_launch<Q8GroupedCapacitySchedule<1>>(operands, q8_four_output(planes),
                                                             LinearIdentityEpilogue{}, stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
