// Cuda backend of the Q8 GDN split-K unit, plain form: the exact-token
// kernels for T 2..32 and the grouped kernels of capacity 48, 64 and 96.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/q8/q8_gdn_exact_launch.cuh"
#include "ops/gdn_input_proj/q8/q8_gdn_input_units.h"
#include "ops/linear/q8/q8_grouped_sliced_k_launch.cuh"

namespace ops::detail {
namespace {

constexpr auto kPlain = q8_gdn_exact_table<LinearIdentityEpilogue, 2>(
    std::make_integer_sequence<int, kQ8GdnExactPlainLast - 1>{});

template <int Capacity, int KSlices, int Groups, int MinBlocks>
using Q8GdnGroupedSchedule =
    Q8A16GroupedSlicedKMmaSchedule<Capacity, KSlices, Groups, 1, MinBlocks, 2048, 1, 1, false, true>;

}  // namespace

void q8_gdn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                         const drelix::Tensor& z, cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > 96) throw std::invalid_argument("Q8 GDN split-K MMA requires T=2..96");
  const Q8LinearOperands operands = q8_gdn_operands(x, weight);
  const Q8GdnOutput output{{qkv.data, z.data}};
  if (t <= kQ8GdnExactPlainLast) {
    kPlain[static_cast<std::size_t>(t - 2)](operands, output, {}, stream);
  } else if (q8_gdn_grouped_capacity(static_cast<int>(t)) == 48) {
    q8_grouped_sliced_k_launch<Q8GdnGroupedSchedule<48, 4, 2, 3>>(operands, output, LinearIdentityEpilogue{},
                                                                  stream);
  } else if (q8_gdn_grouped_capacity(static_cast<int>(t)) == 64) {
    q8_grouped_sliced_k_launch<Q8GdnGroupedSchedule<64, 4, 2, 2>>(operands, output, LinearIdentityEpilogue{},
                                                                  stream);
  } else {
    q8_grouped_sliced_k_launch<Q8GdnGroupedSchedule<96, 2, 4, 3>>(operands, output, LinearIdentityEpilogue{},
                                                                  stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
