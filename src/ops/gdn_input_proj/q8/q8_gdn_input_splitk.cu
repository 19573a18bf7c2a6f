// Cuda backend of the Q8 GDN split-K unit, plain form: the exact-token
// kernels for T 2..32 and the grouped kernels of capacity 48, 64 and 96.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q8/q8_exact_token_launch.cuh"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_units.h"

namespace ops::detail {
namespace {

using Q8GdnOutput = LinearBf16SegmentedOutput<8192, 4096>;
constexpr auto kPlain = q8_exact_token_table<Q8GdnOutput, LinearIdentityEpilogue, 2>(
    std::make_integer_sequence<int, kQ8GdnExactPlainLast - 1>{});

}  // namespace

void q8_gdn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                         const drelix::Tensor& z, cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > 96) throw std::invalid_argument("Q8 GDN split-K MMA requires T=2..96");
  const Q8LinearOperands operands = q8_gdn_operands(x, weight);
  const Q8GdnOutput output{{qkv.data, z.data}};
  if (t <= kQ8GdnExactPlainLast) {
    kPlain[static_cast<std::size_t>(t - 2)](operands, output, {}, stream);
  } else {
    q8_grouped_capacity_launch(q8_grouped_capacity_index(static_cast<int>(t)), operands, output, stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
