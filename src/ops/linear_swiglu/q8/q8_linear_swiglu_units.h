#pragma once
// The Q8 linear_swiglu units: each called as unit(x, weight, out, stream)
// with x [K, T], the gate-then-up weight [N, K] and out [N / 2, T], picks
// its kernel by T and writes out[f, t] = bf16(silu(gate f) x up f) once.
// Refusals are std::invalid_argument before anything is enqueued. Shared
// host code; the launches come from the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_plan.h"

namespace ops::detail {

// T = 1, 12288 x 2048 (the planner keeps other shapes away).
void q8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                             cudaStream_t stream);
// "Q8 LinearSwiGLU exact split-K requires T=2..48".
void q8_linear_swiglu_splitk_exact(const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& out, cudaStream_t stream);
// The MMA schedules (codes 2..10, 12..16; std::logic_error otherwise).
void q8_linear_swiglu_mma(Q8LinearSwiGluSchedule schedule, const drelix::Tensor& x,
                          const drelix::Weight& weight, const drelix::Tensor& out, cudaStream_t stream);
// "Q8 DFlash2 LinearSwiGLU small-T: unsupported T" outside 1..40.
void q8_dflash2_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& out, cudaStream_t stream);

// The instance of kQ8SwiGluInstances a unit launches for schedule and T; -1
// for the decode schedule and where the unit refuses T.
int q8_linear_swiglu_instance(Q8LinearSwiGluSchedule schedule, std::int64_t t);
Q8Band q8_linear_swiglu_band(int index);

// Provided by the device backend: instance `index` over every token of x
// after its checks (paired rows need an even N), and the decode kernel.
void launch_q8_linear_swiglu_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& out, cudaStream_t stream);
void launch_q8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
