#pragma once
// The units of the Q8 linear_pair routes, each called with x [K, T], the two
// weights and the two outputs [1024, T] (the column slice of a tiled route).
// The K 2048 units run over the concatenated [2048, 2048] key/value matrix
// (instances of q8_pair_instances.h) or the decode kernel; route 0 runs the
// plain Q8 SIMT band twice; routes 17 and 18 the pair MMA over two
// independent weights.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_band_plan.h"

namespace ops::detail {

// T = 1, K = 2048; "Q8 pair decode requires [1024,2048] and T=1".
void q8_pair_decode(const drelix::Tensor& x, const drelix::Weight& first_weight,
                    const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                    const drelix::Tensor& second_out, cudaStream_t stream);
// T = 2..32, K = 2048; "Q8 exact pair requires [1024,2048] and T=2..32".
void q8_exact_pair(const drelix::Tensor& x, const drelix::Weight& first_weight,
                   const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                   const drelix::Tensor& second_out, cudaStream_t stream);
// Routes 5..14, T 33..the route's token tile, K = 2048.
void q8_medium_pair(std::uint32_t route, const drelix::Tensor& x, const drelix::Weight& first_weight,
                    const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                    const drelix::Tensor& second_out, cudaStream_t stream);
// K = 5120: route 0 (two SIMT products) and routes 17, 18 (the pair MMA).
void q8_pair_gemm_simt(const drelix::Tensor& x, const drelix::Weight& first_weight,
                       const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                       const drelix::Tensor& second_out, cudaStream_t stream);
void q8_pair_gemm_mma(int tile, bool exact, const drelix::Tensor& x, const drelix::Weight& first_weight,
                      const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                      const drelix::Tensor& second_out, cudaStream_t stream);
// Routes 19..37 (K = 2048): the concatenated [2048, 2048] MMA.
void q8_concatenated_pair_mma(std::uint32_t route, const drelix::Tensor& x,
                              const drelix::Weight& first_weight, const drelix::Weight& second_weight,
                              const drelix::Tensor& first_out, const drelix::Tensor& second_out,
                              cudaStream_t stream);

// The instance of kQ8PairInstances of an exact (T), medium or concatenated
// (route) unit; -1 where none serves.
int q8_pair_instance(std::uint32_t route, std::int64_t t);
Q8Band q8_pair_band(int index);
// The concatenated [2048, K] operand record of instance `index` (exact and
// medium: K = padded K = 2048; MMA: the first weight's K and row stride).
Q8LinearOperands q8_pair_concatenated_operands(int index, const drelix::Tensor& x,
                                               const drelix::Weight& first_weight);

// Provided by the device backend: instance `index` over every column of x
// after its template's checks, and the decode kernel.
void launch_q8_pair_instance(int index, const drelix::Tensor& x, const drelix::Weight& first_weight,
                             const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                             const drelix::Tensor& second_out, cudaStream_t stream);
void launch_q8_pair_decode(const drelix::Tensor& x, const drelix::Weight& first_weight,
                           const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                           const drelix::Tensor& second_out, cudaStream_t stream);

// The pair MMA launch of `tile` (64 or 128) tokens per block over n rows and
// t columns: grid (ceil(n / 32), ceil(t / tile)), tile / 16 warps.
KernelLaunch plan_q8_pair_gemm_mma(int tile, std::int64_t n, std::int64_t t);
// Provided by the device backend: both products over every column of x, the
// weights' rounding BF16(scale x code) and one FP32 chain in K order.
void launch_q8_pair_gemm_mma(int tile, bool exact, const drelix::Tensor& x,
                             const drelix::Weight& first_weight, const drelix::Weight& second_weight,
                             const drelix::Tensor& first_out, const drelix::Tensor& second_out,
                             cudaStream_t stream);

}  // namespace ops::detail
