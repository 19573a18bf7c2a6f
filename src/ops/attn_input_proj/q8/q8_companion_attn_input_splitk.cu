// Cuda backend of the Q8 attention input split-K unit, companion problem
// (three planes): the exact-token kernels for T 2..32 and the grouped
// kernels of capacity 48, 64 and 96.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q8/q8_attn_input_units.h"
#include "ops/attn_input_proj/q8/q8_attn_outputs.h"
#include "ops/attn_input_proj/q8/q8_exact_token_launch.cuh"

namespace ops::detail {
namespace {

constexpr int kCompanionExactLast = 32;
constexpr auto kCompanionExact = q8_exact_token_table<Q8ThreeOutput, LinearIdentityEpilogue, 2>(
    std::make_integer_sequence<int, kCompanionExactLast - 1>{});

}  // namespace

void q8_companion_attn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const AttnInputPlanes& planes, cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > 96)
    throw std::invalid_argument("Q8 companion attention input split-K MMA requires T=2..96");
  const Q8LinearOperands operands = q8_attn_operands(x, weight);
  if (t <= kCompanionExactLast) {
    kCompanionExact[static_cast<std::size_t>(t - 2)](operands, q8_three_output(planes), {}, stream);
  } else {
    q8_grouped_capacity_launch(q8_grouped_capacity_index(static_cast<int>(t)), operands,
                               q8_three_output(planes), stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
