#pragma once
// The Q8 linear_add units: each called as unit(x, weight, residual_out,
// stream) with x [K, T] and residual_out [N, T] (the token slice for SIMT and
// the tiled MMA schedules), picks its kernel instance by K and T and adds
// W x into residual_out in place (FP32 sum plus the old value, one BF16
// rounding). Each refuses operands its instances cannot take with
// std::invalid_argument before anything is enqueued. Shared host code; the
// instance launch comes from the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear_add/q8/q8_linear_add_plan.h"

namespace ops::detail {

void q8_linear_add_gemv(const drelix::Tensor& x, const drelix::Weight& weight,
                        const drelix::Tensor& residual_out, cudaStream_t stream);
void q8_linear_add_simt(const drelix::Tensor& x, const drelix::Weight& weight,
                        const drelix::Tensor& residual_out, cudaStream_t stream);
// "Q8 linear_add split-K MMA requires exact T=2..48".
void q8_linear_add_splitk_exact(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& residual_out, cudaStream_t stream);
// "Q8 linear_add medium split-K requires T=49..128" (also for K other than
// 4096 and 6144).
void q8_linear_add_splitk_medium(const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream);
void q8_linear_add_capacity(const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& residual_out, cudaStream_t stream);
void q8_linear_add_grouped(const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, cudaStream_t stream);
// One of the thirteen tiled MMA schedules (std::logic_error for any other).
void q8_linear_add_mma(Q8LinearAddSchedule schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                       const drelix::Tensor& residual_out, cudaStream_t stream);

// The instance a unit launches for schedule `schedule`, weight K `k` and
// (slice) token count `t`, as an index of kQ8AddInstances; -1 where the
// unit refuses T.
int q8_linear_add_instance(Q8LinearAddSchedule schedule, std::int32_t k, std::int64_t t);

// What instance `index` launches: its template family, schedule shape and
// the output row length it fixes.
Q8Band q8_linear_add_band(int index);

// Launches instance `index` of kQ8AddInstances over every token of x after
// its launch template's checks. Provided by the device backend.
void launch_q8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream);

}  // namespace ops::detail
