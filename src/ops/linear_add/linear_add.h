#pragma once
// ops::linear_add: residual_out[N, T] += W[N, K] x[K, T], in place, for BF16
// activations and one resident weight (BF16, Q4, Q5, Q8, FP8, NVFP4). The
// entry checks every operand in a fixed order, admits the weight's format and
// geometry, and hands the call to that format's route, which picks the launch
// for the token count. FP8 and NVFP4 routes may quantise the activations into
// scratch carved from the caller's arena; the arena is back at its entry
// offset when the call returns or throws.
//
// Called on the scheduler thread by the model execution; enqueues on `stream`
// and returns. No locks, no state; the caller serialises users of one arena.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops {

// Throws std::invalid_argument (messages "linear_add: ...", or the route's)
// before anything is enqueued.
void linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

// Bytes of caller workspace any call with T in [lo, hi] needs; validates both
// ends as a call would. Launches nothing.
std::uint64_t linear_add_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy, int lo,
                                   int hi);

}  // namespace ops
